// jyb-module's --air and --ntp: the simulated air and the NTP server on loopback.
#pragma once

// Loads the access points of a scenario file onto the host radio. A bad line
// is reported on stderr with its number; false then, and nothing is loaded.
bool load_air(const char *path);

// Sends the firmware's NTP requests to HOST:PORT (loopback only). False, with
// the reason on stderr, when that cannot be done.
bool use_ntp_server(const char *host_port);
