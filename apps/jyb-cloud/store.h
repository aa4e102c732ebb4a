// jyb-cloud's registry and history in one SQLite file: devices, sessions,
// data point values, every decoded frame and the upgrade downloads.
// Thread-safe (one connection behind a mutex). Device rows are kept in memory
// once read; the frequent writes (frames, data points, device state) are
// queued and written in one transaction by a writer thread at least every
// 200 ms, before any read of this store and when it closes, so every reader
// through the store sees every write made before its call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace jyb_cloud {

struct DeviceRow {
    std::string id, pin, kxup, name, profile;
    std::string fw_version, profile_version;
    std::string modules = "[]";  // JSON array of {"name","version"}
    std::optional<int64_t> last_seen;
    bool online = false;
};

struct FrameRow {
    int64_t id = 0;
    int64_t time = 0;
    std::string dir;  // "up" or "down"
    int code = 0;
    int seq = 0;
    std::string data;  // JSON text
};

struct DownloadRow {
    int64_t id = 0;
    std::string device, kind, file, module, version;
    int seq = 0;
    int64_t sent = 0, size = 0, time = 0;
    std::optional<int> result;
};

struct DatapointValue {
    std::string name;
    std::string value;  // JSON text
    int64_t updated = 0;
};

class Store {
public:
    // Opens or creates the database (created with mode 0600). nullopt-like null
    // with a one-line reason when it is locked, read-only or not ours.
    static std::unique_ptr<Store> open(const std::string &path, std::string *err);
    ~Store();

    const std::string &path() const { return path_; }

    bool add_device(const DeviceRow &d, std::string *err);
    std::optional<DeviceRow> device(const std::string &id);
    std::vector<DeviceRow> devices();
    bool set_profile(const std::string &id, const std::string &doc);
    void set_online(const std::string &id, bool online, int64_t now);
    void set_fw_version(const std::string &id, const std::string &v);
    void set_profile_version(const std::string &id, const std::string &v);
    void set_modules(const std::string &id, const std::string &json);
    void all_offline();

    int64_t start_session(const std::string &id, int64_t now, const std::string &transport);
    void end_session(int64_t session, int64_t now);

    // Frames kept per device (the oldest go first); checked every so many inserts.
    void set_history_limit(int64_t frames, int check_every) {
        history_limit_ = frames;
        prune_every_ = check_every;
    }
    void add_frame(const std::string &device, int64_t time, const std::string &dir, int code, int seq,
                      const std::string &data);
    std::vector<FrameRow> history(const std::string &device, int limit);

    void set_datapoint(const std::string &device, const std::string &name, const std::string &value, int64_t t);
    std::vector<DatapointValue> datapoints(const std::string &device);

    int64_t add_download(const DownloadRow &d);
    std::optional<DownloadRow> download(int64_t id);
    void set_download_sent(int64_t id, int64_t sent);
    // The sequence of the notice that announced the download.
    void set_download_seq(int64_t id, int seq);
    // The newest download of this device and kind (and module) without a result gets it.
    std::optional<DownloadRow> finish_download(const std::string &device, const std::string &kind,
                                               const std::string &module, int result);
    std::vector<DownloadRow> downloads(const std::string &device, int limit);

    // Writes what is queued now (also done by the writer thread).
    void flush();

private:
    Store(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    bool exec(const char *sql, std::string *err = nullptr);
    // The prepared statement of this text, made once; mu_ held.
    sqlite3_stmt *prep(const std::string &sql);
    // Writes the queue in one transaction; mu_ held.
    void flush_locked();
    // Queues a write and updates the cached device row (when there is one) with `edit`.
    void queue(std::function<void()> write, const std::string &device = {},
               const std::function<void(DeviceRow &)> &edit = {});
    void writer();

    std::mutex mu_;  // the connection and its statements; taken before qmu_
    sqlite3 *db_;
    std::string path_;
    int64_t history_limit_ = 20000;
    int prune_every_ = 1000;
    int since_prune_ = 0;
    std::unordered_map<std::string, sqlite3_stmt *> stmts_;

    std::mutex qmu_;  // the queue, the device rows and the writer's state
    std::condition_variable qcv_;
    std::vector<std::function<void()>> queue_;
    std::unordered_map<std::string, DeviceRow> rows_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace jyb_cloud
