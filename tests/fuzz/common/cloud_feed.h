// Hands bytes to the cloud receiver as the socket reader and the control loop
// do: into the in-queue as one record from the cloud, then OPP_NET_Unpack.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb_fuzz {
int cloud_feed(const uint8_t *bytes, size_t len);
}
