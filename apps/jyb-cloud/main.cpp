// jyb-cloud: the operator's cloud on one machine. Login and link servers for
// modules (TCP and UDP), a SQLite registry and history, an HTTP API with live
// events and a web console, and a file server for upgrades.
//
//   jyb-cloud serve --db F --login 127.0.0.1:P --link 127.0.0.1:P --http 127.0.0.1:P [--files DIR] ...
//   jyb-cloud device add ID --pin-file F [--kxup K] [--name N] [--profile FILE] --db F
//   jyb-cloud device list --db F
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include <CLI/CLI.hpp>

#include "cloud_frame.h"
#include "http_api.h"
#include "peer_crypto.h"
#include "profile.h"
#include "server.h"
#include "store.h"

namespace {

// Keeps lines from different threads whole. It also covers std::gmtime, whose result lives in a
// buffer shared by the whole process.
std::mutex g_log_mu;

void log_line(const std::string &line) {
    std::lock_guard<std::mutex> l(g_log_mu);
    const std::time_t t = std::time(nullptr);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    std::fprintf(stdout, "%s %s\n", ts, line.c_str());
    // Without the flush, lines would sit in the buffer when stdout is a pipe or a file.
    std::fflush(stdout);
}

// Returns the exit status, so main can report and leave with `return die(...)`.
int die(const std::string &msg) {
    std::fprintf(stderr, "jyb-cloud: %s\n", msg.c_str());
    return 1;
}

// False means that the file could not be opened. An empty file gives true and an empty string, so
// callers check the content themselves.
bool read_file(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The handler does nothing but set this flag, because locking, logging and joining threads are not
// allowed in a signal handler. The loop at the end of main sees it and does the real work.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"jyb-cloud: the operator's cloud on one machine (login and link servers, registry, console)"};
    app.require_subcommand(1);
    // One variable stands behind --db of all three commands, so they share this default.
    std::string db = "jyb-cloud.db";

    auto *serve = app.add_subcommand("serve", "run the servers");
    // Port 0 asks for any free port; the ports really in use are printed once the servers run.
    std::string login = "127.0.0.1:0", link = "127.0.0.1:0", http = "127.0.0.1:0", files, profile_file;
    int heartbeat = 60, auth_interval = 0, grace = 10;
    double time_scale = 1;
    bool verbose = false, upgrade_faults = false;
    serve->add_option("--db", db, "database file (created with mode 0600)")->capture_default_str();
    serve->add_option("--login", login, "login server, TCP and UDP on this port (127.0.0.1:PORT)")->capture_default_str();
    serve->add_option("--link", link, "link server, TCP and UDP on this port (127.0.0.1:PORT)")->capture_default_str();
    serve->add_option("--http", http, "API, console and upgrade files (127.0.0.1:PORT)")->capture_default_str();
    serve->add_option("--files", files, "folder of upgrade files served at /files/");
    serve->add_option("--profile", profile_file, "profile document for devices without one of their own");
    serve->add_option("--heartbeat", heartbeat, "heartbeat period given to devices, seconds (31..65535)")
        ->check(CLI::Range(31, 65535))
        ->capture_default_str();
    serve->add_option("--grace", grace, "a connection silent for the heartbeat period and this many seconds is closed")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    serve->add_option("--auth-interval", auth_interval, "login back-off given to devices, ms (0: their own)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_option("--time-scale", time_scale, "run the cloud's clock this many times faster (tests)")
        ->check(CLI::Range(1.0, 1000.0));
    serve->add_flag("--verbose", verbose, "print every decoded frame (secrets masked)");
    serve->add_flag("--upgrade-faults", upgrade_faults,
                    "tests: the upgrade call may announce a wrong MD5 and cut downloads (md5, cut_after, cuts)");

    auto *device = app.add_subcommand("device", "manage the device registry");
    device->require_subcommand(1);
    auto *add = device->add_subcommand("add", "register a device");
    std::string id, pin_file, kxup, name, dev_profile;
    add->add_option("ID", id, "device id")->required();
    add->add_option("--pin-file", pin_file, "file holding the device's 32-character PIN")->required();
    add->add_option("--kxup", kxup, "identity code the device must present at login");
    add->add_option("--name", name, "name shown in the console");
    add->add_option("--profile", dev_profile, "the device's profile document");
    add->add_option("--db", db, "database file")->capture_default_str();
    auto *list = device->add_subcommand("list", "list registered devices (PINs are never shown)");
    list->add_option("--db", db, "database file")->capture_default_str();

    // Leaves main from inside the macro on --help or a bad argument, so the range checks above
    // have passed by the time the code below runs.
    CLI11_PARSE(app, argc, argv);

    std::string err;
    // Each command needs the database, so it is opened before they part ways. The store is
    // declared ahead of the servers and therefore outlives them.
    auto store = jyb_cloud::Store::open(db, &err);
    if (!store) return die(err);

    if (add->parsed()) {
        jyb_cloud::DeviceRow d;
        if (id.empty() || !jyb_peer::plain_text(id, 64) || id.find(' ') != std::string::npos)
            return die("device id must be 1 to 64 plain characters without spaces");
        std::string pin;
        if (!read_file(pin_file, &pin)) return die("cannot read " + pin_file);
        while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
        // Line ends at the tail have been removed by now, so a file with 32 characters and a
        // newline (33 bytes) passes, while a trailing space counts and makes the PIN too long.
        if (pin.size() != 32 || !jyb_peer::plain_text(pin)) return die("the PIN in " + pin_file + " must be 32 characters");
        if (!jyb_peer::plain_text(kxup, 64)) return die("--kxup must be plain characters");
        if (!jyb_peer::plain_text(name, 64)) return die("--name must be at most 64 plain characters");
        if (!dev_profile.empty()) {
            if (!read_file(dev_profile, &d.profile)) return die("cannot read " + dev_profile);
            std::string why;
            // The parsed result is used only as a check. What goes into the database is the
            // document's text as read, and a document that does not parse leaves the registry
            // untouched.
            if (!jyb_cloud::parse_profile(d.profile, &why)) return die(dev_profile + ": " + why);
        }
        d.id = id;
        d.pin = pin;
        d.kxup = kxup;
        d.name = name;
        // The row holds its own copy by now, so this one can go. The row's copy is wiped right
        // after add_device, before its result is looked at, so a failed insert leaves no PIN in
        // either.
        jyb_peer::wipe(pin);
        const bool ok = store->add_device(d, &err);
        jyb_peer::wipe(d.pin);
        if (!ok) return die(err);
        std::printf("device %s added\n", id.c_str());
        return 0;
    }
    if (list->parsed()) {
        // The widths must match those of the row format below, or the columns drift apart.
        std::printf("%-36s %-20s %-16s %-7s %-10s %s\n", "ID", "NAME", "KXUP", "ONLINE", "FIRMWARE", "LAST SEEN");
        for (const auto &d : store->devices()) {
            std::string seen = "-";
            if (d.last_seen) {
                // last_seen is in whole seconds, unlike the milliseconds of the clock handed to
                // the server further down.
                const std::time_t t = static_cast<std::time_t>(*d.last_seen);
                char ts[32];
                std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
                seen = ts;
            }
            std::printf("%-36s %-20s %-16s %-7s %-10s %s\n", d.id.c_str(), d.name.c_str(), d.kxup.c_str(),
                        d.online ? "yes" : "no", d.fw_version.empty() ? "-" : d.fw_version.c_str(), seen.c_str());
        }
        return 0;
    }

    // serve
    jyb_cloud::ServerOptions opt;
    // The message from parse_loopback lacks the option's name, so it is put in front here to tell
    // the three addresses apart.
    if (!jyb_cloud::parse_loopback(login, &opt.login_host, &opt.login_port, &err)) return die("--login " + err);
    if (!jyb_cloud::parse_loopback(link, &opt.link_host, &opt.link_port, &err)) return die("--link " + err);
    std::string http_host;
    uint16_t http_port = 0;
    if (!jyb_cloud::parse_loopback(http, &http_host, &http_port, &err)) return die("--http " + err);
    if (!files.empty()) {
        struct stat st {};
        // Checked at startup so that a mistyped folder ends the program, where the file list would
        // otherwise just look empty.
        if (::stat(files.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return die("--files " + files + " is not a folder");
    }
    if (!profile_file.empty()) {
        if (!read_file(profile_file, &opt.default_profile)) return die("cannot read " + profile_file);
        std::string why;
        // Devices without a profile of their own depend on this document, so one that does not
        // parse stops the start instead of failing later with a device connected.
        if (!jyb_cloud::parse_profile(opt.default_profile, &why)) return die(profile_file + ": " + why);
    }
    opt.heartbeat_s = heartbeat;
    opt.grace_s = grace;
    opt.auth_interval_ms = auth_interval;
    opt.files_dir = files;
    opt.verbose = verbose;
    opt.upgrade_faults = upgrade_faults;
    std::string token;
    if (!jyb_cloud::load_access_token(db, &token, &err)) return die(err);

    const auto start_wall = std::chrono::system_clock::now();
    const auto start_mono = std::chrono::steady_clock::now();
    // Milliseconds since the epoch: the wall time at start plus the steady time since then,
    // multiplied by time_scale. Setting the system clock later therefore causes no jump. With a
    // scale of 60, two seconds after the start ran is 2000 and the result is the start time plus
    // 120000.
    auto clock = [=]() -> int64_t {
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(start_wall.time_since_epoch()).count();
        const auto ran =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_mono).count();
        return wall + static_cast<int64_t>(static_cast<double>(ran) * time_scale);
    };
    // The HTTP server binds first: the upgrade notices carry its address.
    jyb_cloud::Server server_obj(*store, opt, clock, log_line);
    auto *server = &server_obj;
    // Holds references to the server and the store, so it is declared after them and destroyed
    // first. If a later step fails, its destructor ends the HTTP thread.
    auto api = std::make_unique<jyb_cloud::HttpApi>(*server, *store, token, files, log_line);
    if (!api->start(http_host, http_port, &err)) return die(err);
    // Upgrade files need --files; a device's own profile is offered from /profiles/ without it.
    server->set_files_base_url("http://" + http_host + ":" + std::to_string(api->port()) + "/files/");
    // Set before the server starts, so that its first events already reach the streams. The lambda
    // keeps a plain pointer to the API object and must be removed before that object goes.
    server->set_event_handler([a = api.get()](const std::string &type, const nlohmann::json &o) { a->publish(type, o); });
    if (!server->start(&err)) return die(err);

    log_line("login: tcp+udp " + opt.login_host + ":" + std::to_string(server->login_port()));
    log_line("link: tcp+udp " + opt.link_host + ":" + std::to_string(server->link_port()));
    log_line("database: " + db + (files.empty() ? "" : ", files: " + files));
    {
        // Printed directly to get a bare line without a time stamp. The mutex is the one log_line
        // takes and it is not recursive, so log_line must not be called inside this block.
        std::lock_guard<std::mutex> l(g_log_mu);
        std::fprintf(stdout, "console: http://%s:%u/?token=%s\n", http_host.c_str(), api->port(), token.c_str());
        std::fflush(stdout);
    }
    // HttpApi has its own copy for checking requests; this one was needed only for the URL above.
    jyb_peer::wipe(token);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the other side has closed would otherwise end the process; with the
    // signal ignored, the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    // The flag is looked at about every 100 ms. A signal that arrives on this thread also cuts the
    // sleep short.
    while (!g_stop) {
        struct timespec ts {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    log_line("stopping");
    // The order matters: first no more events go to the API object, then the HTTP side ends, whose
    // routes call the server, and only then the server itself.
    server->set_event_handler(nullptr);
    api->stop();
    server->stop();
    return 0;
}
