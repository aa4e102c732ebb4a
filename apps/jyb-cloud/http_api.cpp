/*
 * Answers HTTP requests for the JSON API, the event streams, the downloads and the page, using one
 * httplib server. A request first passes the pre-routing handler, which checks the token on
 * guarded paths, and then a route that checks its input, asks Server or Store and fills the
 * response. Events go the other way: publish puts a formatted message into every subscriber's
 * queue, and the worker thread that holds that stream writes it out. The subscriber list has its
 * own mutex and so has each queue; where both are held, the list's is taken first. Routes are
 * registered on construction, start binds and launches the thread, and stop wakes the waiting
 * streams before it joins that thread.
 */
#include "http_api.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <list>
#include <optional>
#include <string_view>
#include <mutex>
#include <thread>

#include "cloud_frame.h"
#include "peer_crypto.h"
#ifdef JYB_CLOUD_WEB
#include "web/web_assets.h"
#endif

namespace jyb_cloud {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The token sits on the first line of a file named after the database, so "x.db" gives
// "x.db.token". A file that opens but holds something other than 32 plain characters is an error
// and is left as it is; a new token is made when the file cannot be opened.
bool load_access_token(const std::string &db_path, std::string *token, std::string *err) {
    const std::string path = db_path + ".token";
    std::ifstream in(path);
    if (in) {
        std::getline(in, *token);
        if (token->size() == 32 && jyb_peer::plain_text(*token)) return true;
        *err = path + " does not hold an access token";
        return false;
    }
    *token = jyb_peer::random_text(32);
    // O_EXCL makes this fail if the file exists after all, for example when it is there but
    // unreadable, so an existing token is not replaced. The mode is given at creation, so the file
    // is at no time open to other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = "cannot create " + path;
        return false;
    }
    const std::string line = *token + "\n";
    // A short write counts as failure too, since part of a token would be refused at the next
    // start.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) *err = "cannot write " + path;
    return ok;
}

namespace {

// The mailbox of one open event stream: publish fills q, the stream's worker empties it, and stop
// sets stopped. mu guards q and stopped, and cv is signalled when either changes. It is held by
// shared_ptr, so it lives as long as the list or a stream callback still uses it.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool stopped = false;
};

// The comparison takes the same time wherever the first difference lies. The sizes are compared
// first because CRYPTO_memcmp reads the same number of bytes from both sides.
bool same_secret(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void reply(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Returns void like the route handlers, so that a handler can answer and leave with `return
// error(...)`.
void error(httplib::Response &res, int status, const std::string &msg) { reply(res, status, json{{"error", msg}}); }

// Names are 1 to 64 letters, digits, dots, underscores or hyphens, without a leading dot.
// "fw-1.2.bin" passes; ".." fails on its first character and "a/b" on the slash, so a name joined
// to the folder stays directly inside it.
bool file_name_ok(const std::string &n) {
    if (n.empty() || n.size() > 64 || n[0] == '.') return false;
    // std::isalnum is undefined for negative values, hence unsigned char.
    for (unsigned char c : n)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

// Keeps httplib out of the header. The server and the store are held by reference and must outlive
// this object, while the token is its own copy and is wiped on destruction.
struct HttpApi::Impl {
    Impl(Server &s, Store &st, std::string t, std::string f, LogFn l)
        : server(s), store(st), token(std::move(t)), files(std::move(f)), log(std::move(l)) {}
    ~Impl() { jyb_peer::wipe(token); }

    Server &server;
    Store &store;
    // An empty `files` means that no folder is served: the file list is then empty and /files/
    // answers 404.
    std::string token, files;
    LogFn log;
    httplib::Server http;
    std::thread thread;
    // Stays 0 until start has bound a port.
    int port = 0;
    std::mutex subs_mu;
    std::list<std::shared_ptr<Subscriber>> subs;

    // Looks in the Authorization header, then the "token" parameter, then the cookie. A wrong
    // value in one place does not end the search, so a stale cookie does no harm beside a correct
    // header.
    bool authorized(const httplib::Request &req) {
        const std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) == 0 && same_secret(h.substr(7), token)) return true;
        if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) return true;
        return cookie_token(req) && same_secret(*cookie_token(req), token);
    }

    // The token the page was opened with, kept by the browser for reloads.
    static std::optional<std::string> cookie_token(const httplib::Request &req) {
        // Walks the header one pair at a time. In "a=1; jyb_token=XYZ" the first pair ends at
        // index 3 and does not match; the second begins at 4, loses its leading space and yields
        // "XYZ". The first pair with the right name wins.
        const std::string all = req.get_header_value("Cookie");
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t end = all.find(';', at);
            if (end == std::string::npos) end = all.size();
            std::string_view pair(all.data() + at, end - at);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            // Testing for "=" right after the name keeps "jyb_token2=..." from matching, and the
            // size test keeps that index inside the pair.
            if (pair.rfind(kCookie, 0) == 0 && pair.size() > kCookie.size() && pair[kCookie.size()] == '=')
                return std::string(pair.substr(kCookie.size() + 1));
            at = end + 1;
        }
        return std::nullopt;
    }
    static constexpr std::string_view kCookie = "jyb_token";

    // The token goes unquoted into Set-Cookie, where a ";" would end the value early. A token with
    // such characters gets no cookie and still works through the header or the parameter.
    bool cookie_safe() const {
        for (unsigned char c : token)
            if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
        return !token.empty();
    }

    // Builds the text once and copies it into each queue. dump() without indentation gives a
    // single line, so one "data:" field holds the whole object, and the blank line ends the event.
    // The JSON is not even formatted when nobody listens.
    void publish(const std::string &type, const json &obj) {
        std::lock_guard<std::mutex> l(subs_mu);
        if (subs.empty()) return;
        const std::string msg = "event: " + type + "\ndata: " + obj.dump() + "\n\n";
        for (auto &s : subs) {
            std::lock_guard<std::mutex> l2(s->mu);
            if (s->q.size() < 1000) s->q.push_back(msg);  // a stalled reader loses events, not memory
            s->cv.notify_one();
        }
    }

    // An empty body counts as {}, so calls without arguments need not send one. Malformed JSON
    // does not throw here but clears *ok, as do arrays and plain values; the caller must check *ok
    // before using the result.
    json parse_body(const httplib::Request &req, bool *ok) {
        if (req.body.empty()) {
            *ok = true;
            return json::object();
        }
        json j = json::parse(req.body, nullptr, false);
        *ok = !j.is_discarded() && j.is_object();
        return j;
    }

    // Runs once, from the constructor. httplib tries patterns in the order they were registered,
    // so the catch-all GET has to stay last.
    void routes() {
        // Event streams hold a thread each: room for several consoles beside the API.
        http.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // Handled ends the request with the response as filled in; Unhandled lets the routes run.
        // Paths under /files/ and /profiles/ are not guarded here, and the profile route makes its
        // own check of the download number.
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            // The page and the API; the page's script and style hold nothing private.
            const bool guarded = req.path == "/" || req.path == "/index.html" || req.path.rfind("/api/", 0) == 0 ||
                                 req.path == "/api";
            if (guarded && !authorized(req)) {
                error(res, 401, "access token missing or wrong");
                return httplib::Server::HandlerResponse::Handled;
            }
            // The page opened with its login URL: a reload of "/" (which comes
            // without the token) and the page's calls carry this cookie. Strict
            // same-site, so no other site's page can make a call with it.
            if ((req.path == "/" || req.path == "/index.html") && req.has_param("token") && cookie_safe() &&
                same_secret(req.get_param_value("token"), token))
                res.set_header("Set-Cookie",
                               std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            // A route that has already written its own error text keeps it; only responses with an
            // empty body get this JSON.
            if (res.body.empty()) error(res, res.status, res.status == 404 ? "not found" : "error");
        });

        http.Get("/api/devices", [this](const httplib::Request &, httplib::Response &res) {
            reply(res, 200, server.devices_json());
        });
        http.Get(R"(/api/devices/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
            auto d = server.device_json(req.matches[1], true);
            if (!d) return error(res, 404, "no device " + std::string(req.matches[1]));
            reply(res, 200, *d);
        });
        http.Get(R"(/api/devices/([^/]+)/history)", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string id = req.matches[1];
            if (!store.device(id)) return error(res, 404, "no device " + id);
            int limit = 100;
            if (req.has_param("limit")) {
                const std::string l = req.get_param_value("limit");
                // The length and digit tests come first so that std::stoi can neither throw nor
                // overflow: "9999" is converted and refused as too large, while "10000" is already
                // refused for its five characters.
                if (l.empty() || l.size() > 4 || l.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(l) < 1 || std::stoi(l) > 1000)
                    return error(res, 400, "limit must be 1 to 1000");
                limit = std::stoi(l);
            }
            json frames = json::array();
            for (const auto &f : store.history(id, limit)) {
                // Stored frame text is parsed again so that it nests as JSON in the answer instead
                // of appearing as a quoted string. Text that does not parse becomes null, and the
                // rest of the history is still sent.
                json data = json::parse(f.data, nullptr, false);
                frames.push_back({{"id", f.id},
                                  {"time", f.time},
                                  {"dir", f.dir},
                                  {"code", f.code},
                                  {"seq", f.seq},
                                  {"data", data.is_discarded() ? json(nullptr) : data},
                                  {"summary", frame_summary(f.code)}});
            }
            reply(res, 200, json{{"frames", frames}});
        });
        http.Get(R"(/api/devices/([^/]+)/upgrades)", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string id = req.matches[1];
            if (!store.device(id)) return error(res, 404, "no device " + id);
            json arr = json::array();
            for (const auto &d : store.downloads(id, 100))
                arr.push_back({{"id", d.id},
                               {"kind", d.kind},
                               {"file", d.file},
                               {"module", d.module},
                               {"version", d.version},
                               {"seq", d.seq},
                               {"sent", d.sent},
                               {"size", d.size},
                               {"result", d.result ? json(*d.result) : json(nullptr)},
                               {"time", d.time}});
            reply(res, 200, json{{"downloads", arr}});
        });
        http.Get(R"(/api/devices/([^/]+)/requests)", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string id = req.matches[1];
            if (!store.device(id)) return error(res, 404, "no device " + id);
            reply(res, 200, server.requests_json(id));
        });
        // The last path part selects the call. Each branch leaves a status and a JSON body in r,
        // so one reply at the end serves them all. The body is parsed before the name is looked
        // at, so a bad body gives 400 even for an unknown call.
        http.Post(R"(/api/devices/([^/]+)/([a-z]+))", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string id = req.matches[1], what = req.matches[2];
            bool ok = false;
            json body = parse_body(req, &ok);
            if (!ok) return error(res, 400, "the body is not a JSON object");
            CallResult r;
            if (what == "command") {
                r = server.command(id, body);
            } else if (what == "resource") {
                r = server.resource(id, body);
            } else if (what == "log") {
                r = server.log_switch(id, body);
            } else if (what == "upgrade") {
                r = server.upgrade(id, body);
            } else if (what == "query") {
                // The request body is ignored for this call; an empty object goes out.
                r = server.send_request(id, 2003, ojson::object());
            } else if (what == "check") {
                r = server.send_request(id, 2025, ojson::object());
            } else if (what == "disconnect") {
                if (!store.device(id)) return error(res, 404, "no device " + id);
                // The status is 200 for any registered device, and "closed" carries what
                // disconnect returned.
                r = {200, json{{"closed", server.disconnect(id)}}};
            } else if (what == "subdevice") {
                const std::string sub = body.value("subDeviceId", "");
                if (sub.empty() || !jyb_peer::plain_text(sub, 64))
                    return error(res, 400, "subDeviceId must be 1 to 64 plain characters");
                ojson m;
                m["subDeviceId"] = sub;
                r = server.send_request(id, 2015, m);
            } else {
                return error(res, 404, "no call " + what);
            }
            reply(res, r.status, r.body);
        });
        http.Get("/api/files", [this](const httplib::Request &, httplib::Response &res) {
            json arr = json::array();
            if (!files.empty()) {
                if (DIR *d = ::opendir(files.c_str())) {
                    while (dirent *e = ::readdir(d)) {
                        const std::string n = e->d_name;
                        if (!file_name_ok(n)) continue;
                        struct stat st {};
                        const std::string p = files + "/" + n;
                        // lstat does not follow links, so a symbolic link is not a regular file
                        // here and is left out. serve_file refuses links too, so the list does not
                        // offer what a download would deny.
                        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                        // A file whose MD5 cannot be computed is still listed, with an empty
                        // "md5".
                        arr.push_back({{"name", n}, {"size", st.st_size}, {"md5", jyb_peer::md5_file_hex(p).value_or("")}});
                    }
                    ::closedir(d);
                }
            }
            // readdir gives no particular order; sorting by name keeps the answer stable between
            // calls.
            std::sort(arr.begin(), arr.end(), [](const json &a, const json &b) { return a["name"] < b["name"]; });
            reply(res, 200, json{{"files", arr}});
        });
        http.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
            auto sub = std::make_shared<Subscriber>();
            // Sent at once, so that the page sees its stream open before the first event.
            sub->q.push_back(": connected\n\n");
            {
                // From here on publish can reach this stream. The greeting was queued before, so
                // it comes out ahead of any event.
                std::lock_guard<std::mutex> l(subs_mu);
                subs.push_back(sub);
            }
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [sub](size_t, httplib::DataSink &sink) {
                    // httplib calls this repeatedly until it returns false, and the worker thread
                    // stays with the stream all that time. Each call waits up to 15 seconds for a
                    // message, then writes what has gathered, or a keep-alive if nothing came.
                    std::deque<std::string> out;
                    {
                        std::unique_lock<std::mutex> l(sub->mu);
                        if (sub->q.empty() && !sub->stopped)
                            sub->cv.wait_for(l, std::chrono::seconds(15),
                                             [&] { return !sub->q.empty() || sub->stopped; });
                        // Stopping wins over pending messages: whatever is still queued is
                        // dropped, so that shutdown does not wait for a reader.
                        if (sub->stopped) return false;
                        // Takes the whole queue in one step and leaves it empty, which keeps the
                        // lock short and the order of events intact.
                        out.swap(sub->q);
                    }
                    // Written without the lock: a slow reader never holds up the device side.
                    if (out.empty()) {
                        // A line starting with a colon is a comment in the event stream format and
                        // is ignored by the browser. Writing it also reveals a reader that has
                        // gone, which frees the thread. The size leaves out the terminating zero.
                        static const char ka[] = ": keep-alive\n\n";
                        return sink.write(ka, sizeof ka - 1);
                    }
                    for (const auto &m : out)
                        if (!sink.write(m.data(), m.size())) return false;
                    return true;
                },
                [this, sub](bool) {
                    // Runs when the stream ends for whatever reason. Without it publish would go
                    // on filling a queue that nobody reads.
                    std::lock_guard<std::mutex> l(subs_mu);
                    subs.remove(sub);
                });
        });
        http.Get(R"(/files/(.*))", [this](const httplib::Request &req, httplib::Response &res) { serve_file(req, res); });
        // A device's own profile, for the module it was announced to: only with
        // the number of that announcement while its download is open.
        http.Get(R"(/profiles/([^/]+)\.json)", [this](const httplib::Request &req, httplib::Response &res) {
            const std::string id = req.matches[1];
            const std::string d = req.has_param("dl") ? req.get_param_value("dl") : "";
            // At most 11 digits get through, which always fit an int64_t, so std::stoll below
            // cannot throw.
            if (d.empty() || d.size() >= 12 || d.find_first_not_of("0123456789") != std::string::npos)
                return error(res, 404, "not found");
            const int64_t dl = std::stoll(d);
            auto row = store.download(dl);
            auto own = server.own_profile(id);
            // The download must belong to this device, be of kind "profile", name no file and have
            // no result yet. Each mismatch gets the same 404, so the answer does not tell which
            // test failed.
            if (!row || row->device != id || row->kind != "profile" || !row->file.empty() || row->result || !own)
                return error(res, 404, "not found");
            log("profile of " + id + " (" + std::to_string(own->doc.size()) + " bytes) to " + req.remote_addr);
            res.set_content(own->doc, "application/octet-stream");
            const auto size = static_cast<int64_t>(own->doc.size());
            // Reported as complete at this point because the body is handed to httplib in one
            // piece, not through a provider as in serve_file.
            server.download_progress(dl, size, size);
        });
        http.Get(R"(/(.*))", [](const httplib::Request &req, httplib::Response &res) {
#ifdef JYB_CLOUD_WEB
            // Assets are compiled in only with JYB_CLOUD_WEB; without it, every path that reaches
            // this route is answered with 404.
            if (const WebAsset *a = find_web_asset(req.path)) {
                res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->content_type);
                return;
            }
#else
            (void)req;
#endif
            error(res, 404, "not found");
        });
    }

    // Sends one regular file piece by piece. The optional "dl" number only ties the transfer to a
    // download row: if it is malformed, unknown or names another file, dl becomes 0 and the file
    // is sent without progress reports.
    void serve_file(const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        if (files.empty() || !file_name_ok(name)) return error(res, 404, "not found");
        const std::string path = files + "/" + name;
        // O_NOFOLLOW refuses a symbolic link as the last path part. Type and size are then read
        // from the open descriptor, so they describe the very file that is sent, even if the name
        // is replaced meanwhile.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            return error(res, 404, "not found");
        }
        int64_t dl = 0;
        if (req.has_param("dl")) {
            const std::string d = req.get_param_value("dl");
            if (!d.empty() && d.size() < 12 && d.find_first_not_of("0123456789") == std::string::npos) dl = std::stoll(d);
            auto row = dl > 0 ? store.download(dl) : std::nullopt;
            if (!row || row->file != name) dl = 0;
        }
        // The provider and the release callback share the descriptor, which must stay open after
        // this method returns. From here on the release callback alone closes it.
        auto fdp = std::make_shared<int>(fd);
        const auto size = static_cast<size_t>(st.st_size);
        // Test hook: this request ends after `cut` bytes with the connection closed.
        const auto cut_at = dl > 0 ? server.take_download_cut(dl) : std::nullopt;
        // The full size is still announced to the client, so a cut shows up there as a broken
        // transfer and not as a shorter file.
        const size_t cut = cut_at ? static_cast<size_t>(*cut_at) : size;
        log("file " + name + " (" + std::to_string(size) + " bytes) to " + req.remote_addr +
            (cut_at ? " (to be cut after " + std::to_string(cut) + " bytes)" : ""));
        res.set_content_provider(
            size, "application/octet-stream",
            [this, fdp, dl, size, cut](size_t offset, size_t length, httplib::DataSink &sink) {
                char buf[16384];
                if (offset >= cut) return false;  // closes the connection
                // With a 50000-byte file and a cut at 20000, the first call reads 16384 bytes, the
                // second 20000 - 16384 = 3616, and the third finds offset 20000 at the cut and
                // ends the connection.
                const size_t want = std::min({length, sizeof buf, cut - offset});
                // pread takes the offset explicitly, so a range request that starts in the middle
                // of the file needs no seek.
                const ssize_t n = ::pread(*fdp, buf, want, static_cast<off_t>(offset));
                // Reading 0 bytes means the file shrank after its size was taken; ending the
                // transfer avoids calling this forever.
                if (n <= 0) return false;
                if (!sink.write(buf, static_cast<size_t>(n))) return false;
                // Counts only after the write succeeded, and reports the position in the file: a
                // download resumed at 30000 goes on from there, not from 0.
                if (dl > 0) server.download_progress(dl, static_cast<int64_t>(offset + static_cast<size_t>(n)),
                                                     static_cast<int64_t>(size));
                return true;
            },
            [fdp](bool) { ::close(*fdp); });
    }
};

HttpApi::HttpApi(Server &server, Store &store, std::string access_token, std::string files_dir, LogFn log)
    : impl_(std::make_unique<Impl>(server, store, std::move(access_token), std::move(files_dir), std::move(log))) {
    impl_->routes();
}

// The thread uses impl_, so it must have ended before impl_ is destroyed.
HttpApi::~HttpApi() { stop(); }

bool HttpApi::start(const std::string &host, uint16_t port, std::string *err) {
    // Both ways of binding are brought to one form: the port in use, or a value of 0 or less on
    // failure.
    int p = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
    if (p <= 0) {
        *err = "cannot listen on " + host + ":" + std::to_string(port) + " (HTTP)";
        return false;
    }
    impl_->port = p;
    // Binding was done on the caller's thread, so a port already taken is reported by start itself
    // and port() is valid before the first request.
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    // stop() only ends a server that is already listening: wait for it (bounded).
    for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!impl_->http.is_running()) {
        *err = "the HTTP server did not start";
        impl_->thread.detach();
        return false;
    }
    return true;
}

// Does nothing unless a thread is running, so calling it again, or from the destructor after an
// explicit stop, has no effect.
void HttpApi::stop() {
    if (!impl_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> l(impl_->subs_mu);
        for (auto &s : impl_->subs) {
            std::lock_guard<std::mutex> l2(s->mu);
            // Streams are woken first because a worker may be waiting up to 15 seconds for events,
            // and the join below would have to wait for it.
            s->stopped = true;
            s->cv.notify_all();
        }
    }
    impl_->http.stop();
    impl_->thread.join();
}

uint16_t HttpApi::port() const { return static_cast<uint16_t>(impl_->port); }

void HttpApi::publish(const std::string &type, const json &obj) { impl_->publish(type, obj); }

}  // namespace jyb_cloud
