/*
 * Keeps devices, sessions, frames, datapoints and downloads in one SQLite file, with device rows
 * also cached in memory. Frequent updates go through queue() as closures, which the writer thread
 * or the next database call runs in one transaction; calls that need a result at once take mu_,
 * flush the queue and then run their SQL, so they see earlier queued writes. mu_ guards the
 * connection and the cached statements, qmu_ the queue and the row cache. Where both are held, mu_
 * is taken first; the reverse order could deadlock.
 */
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jyb_cloud {
namespace {

// One prepared statement, finalized on every path; or a cached one, reset
// and its bindings cleared after each use.
class Stmt {
public:
    // A failed prepare leaves st_ null. Binding to it then only returns an error code and step()
    // gives SQLITE_ERROR, so callers that check just the step still notice.
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    explicit Stmt(sqlite3_stmt *cached) : st_(cached), owned_(false) {}
    ~Stmt() {
        if (owned_) {
            sqlite3_finalize(st_);
        } else if (st_) {
            // Without the reset, a SELECT stopped at its first row would keep its read open, and
            // binding it again would fail. A reset alone keeps the old bindings, hence the second
            // call. Callers declare the Stmt after taking mu_, so this runs before the lock is
            // released.
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return st_ != nullptr; }
    Stmt &bind(int i, const std::string &s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may die before the step.
        // Parameters count from 1, result columns from 0.
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt &bind_null(int i) {
        sqlite3_bind_null(st_, i);
        return *this;
    }
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    std::string text(int c) const {
        const auto *p = sqlite3_column_text(st_, c);
        // The text is fetched before its length, because the byte count must be that of the UTF-8
        // form. The explicit length keeps embedded zero bytes; NULL becomes an empty string, so
        // columns where NULL matters need null().
        return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    int64_t num(int c) const { return sqlite3_column_int64(st_, c); }
    // To be asked before num() or text() on the same column: SQLite leaves the type undefined once
    // a value has been converted.
    bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
    sqlite3_stmt *st_ = nullptr;
    bool owned_ = true;
};

// Each statement is IF NOT EXISTS, so running it on an existing database keeps its data, but also
// never alters a table that is already there. A NULL in sessions.ended or downloads.result marks
// an entry still open, and the queries below rely on that.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, pin TEXT NOT NULL, kxup TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '', profile TEXT NOT NULL DEFAULT '', fw_version TEXT NOT NULL DEFAULT '',"
    " profile_version TEXT NOT NULL DEFAULT '', modules TEXT NOT NULL DEFAULT '[]', last_seen INTEGER,"
    " online INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS sessions(id INTEGER PRIMARY KEY, device TEXT NOT NULL, started INTEGER NOT NULL,"
    " ended INTEGER, transport TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS frames(id INTEGER PRIMARY KEY, device TEXT NOT NULL, time INTEGER NOT NULL,"
    " dir TEXT NOT NULL, code INTEGER NOT NULL, seq INTEGER NOT NULL, data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS frames_by_device ON frames(device, id);"
    "CREATE TABLE IF NOT EXISTS datapoints(device TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,"
    " updated INTEGER NOT NULL, PRIMARY KEY(device, name));"
    "CREATE TABLE IF NOT EXISTS downloads(id INTEGER PRIMARY KEY, device TEXT NOT NULL, kind TEXT NOT NULL,"
    " file TEXT NOT NULL, module TEXT NOT NULL, version TEXT NOT NULL, seq INTEGER NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL, result INTEGER, time INTEGER NOT NULL);";

std::string reason(sqlite3 *db, int rc, const std::string &path) {
    // The low byte is the primary code, so extended codes fall into the same cases:
    // SQLITE_BUSY_SNAPSHOT is 517 = 2 * 256 + 5, and 517 & 0xFF gives 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "database " + path + " is locked by another program";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return "database " + path + " cannot be written (read-only or no permission)";
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return path + " is not a jyb-cloud database (corrupt, or another program's file)";
        default:
            // The message belongs to the connection's latest call, so this has to run before
            // another call on db, and before db is closed.
            return "database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}

// Reads by position in the order of kDeviceCols, from id at 0 to online at 9; a column added or
// moved there must be changed here too.
DeviceRow device_of(const Stmt &s) {
    DeviceRow d;
    d.id = s.text(0);
    d.pin = s.text(1);
    d.kxup = s.text(2);
    d.name = s.text(3);
    d.profile = s.text(4);
    d.fw_version = s.text(5);
    d.profile_version = s.text(6);
    d.modules = s.text(7);
    // last_seen has no default and stays NULL until set_online() first writes it; the optional
    // then stays unset instead of reading as time 0.
    if (!s.null(8)) d.last_seen = s.num(8);
    d.online = s.num(9) != 0;
    return d;
}

// Positions follow kDownloadCols in the same way. result stays unset while the download is
// unfinished, which differs from a result of 0.
DownloadRow download_of(const Stmt &s) {
    DownloadRow d;
    d.id = s.num(0);
    d.device = s.text(1);
    d.kind = s.text(2);
    d.file = s.text(3);
    d.module = s.text(4);
    d.version = s.text(5);
    d.seq = static_cast<int>(s.num(6));
    d.sent = s.num(7);
    d.size = s.num(8);
    if (!s.null(9)) d.result = static_cast<int>(s.num(9));
    d.time = s.num(10);
    return d;
}

const char kDeviceCols[] = "id,pin,kxup,name,profile,fw_version,profile_version,modules,last_seen,online";
const char kDownloadCols[] = "id,device,kind,file,module,version,seq,sent,size,result,time";

}  // namespace

// Returns null with *err set on failure; err must not be null. Once s exists it owns db, so the
// later error returns close the connection through ~Store.
std::unique_ptr<Store> Store::open(const std::string &path, std::string *err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *err = path + " is not a jyb-cloud database (not a regular file)";
            return nullptr;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            *err = "database " + path + " cannot be written (read-only or no permission)";
            return nullptr;
        }
    } else {
        // Created here, so that it is private from its first byte.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            *err = "cannot create database " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::close(fd);
    }
    sqlite3 *db = nullptr;
    // No SQLITE_OPEN_CREATE: the file exists by now, and SQLite takes a file of zero bytes as an
    // empty database.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *err = reason(db, rc, path);
        // SQLite can hand out a connection even when opening fails, and it still has to be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // A short wait while opening, so that a file locked by another program is reported after about
    // half a second. It is raised to five seconds once the store is ready.
    sqlite3_busy_timeout(db, 500);
    std::unique_ptr<Store> s(new Store(db, path));
    // Reads the header (not a database, corrupt) and takes the write lock
    // (locked, read-only) before anything else.
    auto check = [&](const char *sql) {
        char *msg = nullptr;
        rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
        sqlite3_free(msg);
        if (rc != SQLITE_OK) *err = reason(db, rc, path);
        return rc == SQLITE_OK;
    };
    // The write lock is held from here to the COMMIT, so no other program can add tables between
    // the ownership check and the creation of ours.
    if (!check("BEGIN IMMEDIATE")) return nullptr;
    bool ours = true, empty = true;
    {
        Stmt q(db, "SELECT name FROM sqlite_master WHERE type='table'");
        if (!q.ok()) {
            *err = reason(db, sqlite3_errcode(db), path);
            // ROLLBACK comes after *err is set, since it would replace the connection's error
            // message.
            check("ROLLBACK");
            return nullptr;
        }
        bool has_meta = false;
        int r;
        while ((r = q.step()) == SQLITE_ROW) {
            empty = false;
            if (q.text(0) == "jyb_cloud") has_meta = true;
        }
        if (r != SQLITE_DONE) {
            *err = reason(db, r, path);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return nullptr;
        }
        // A database without tables is taken over; one with tables must have jyb_cloud, and its
        // 'app' row must match as well. Nothing has been written at this point, so a foreign file
        // is left as it was.
        ours = empty || has_meta;
    }
    if (ours && !empty) {
        Stmt q(db, "SELECT value FROM jyb_cloud WHERE key='app'");
        ours = q.ok() && q.step() == SQLITE_ROW && q.text(0) == "jyb-cloud";
    }
    if (!ours) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        *err = path + " is not a jyb-cloud database (it holds another program's tables)";
        return nullptr;
    }
    if (!check("CREATE TABLE IF NOT EXISTS jyb_cloud(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "INSERT OR IGNORE INTO jyb_cloud VALUES('app','jyb-cloud');"
               "INSERT OR IGNORE INTO jyb_cloud VALUES('schema','1');") ||
        !check(kSchema) || !check("COMMIT")) {
        // Called directly and not through check(), so that a failing ROLLBACK cannot overwrite the
        // error already in *err.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return nullptr;
    }
    // Frames are many and small: the write-ahead log keeps each one cheap.
    if (!check("PRAGMA journal_mode=WAL") || !check("PRAGMA synchronous=NORMAL")) return nullptr;
    sqlite3_busy_timeout(db, 5000);
    // Started last, so a failed open has no thread to stop. The raw pointer stays valid when the
    // unique_ptr is moved, and the destructor joins the thread before the object goes.
    s->writer_ = std::thread([p = s.get()] { p->writer(); });
    return s;
}

// The order matters: stop and join the writer, write what is still queued, finalize the cached
// statements, then close. sqlite3_close() refuses to close a connection that still has statements.
Store::~Store() {
    {
        std::lock_guard<std::mutex> l(qmu_);
        stopping_ = true;
    }
    qcv_.notify_all();
    // Not joinable when open() failed before starting the thread.
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard<std::mutex> l(mu_);
        flush_locked();
        for (auto &kv : stmts_) sqlite3_finalize(kv.second);
        stmts_.clear();
    }
    sqlite3_close(db_);
}

// Call with mu_ held. Statements are cached by their exact SQL text, so two live Stmt objects with
// the same text would share one cursor and disturb each other. A failed prepare returns null and
// is not cached, so the next call tries again.
sqlite3_stmt *Store::prep(const std::string &sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    stmts_.emplace(sql, st);
    return st;
}

// Appends a write for later and applies edit to the cached row under the same lock, so device()
// shows the new value before it reaches the file. A device not in the cache is skipped; device()
// flushes before it loads one.
void Store::queue(std::function<void()> write, const std::string &device,
                  const std::function<void(DeviceRow &)> &edit) {
    bool wake;
    {
        std::lock_guard<std::mutex> l(qmu_);
        // The closure runs later, usually on another thread, so it must own copies of its values.
        // It runs with mu_ held and must not call a method that locks mu_. edit runs before
        // queue() returns and may capture references.
        queue_.push_back(std::move(write));
        if (edit) {
            auto r = rows_.find(device);
            if (r != rows_.end()) edit(r->second);
        }
        wake = queue_.size() >= 2000;
    }
    if (wake) qcv_.notify_one();
}

// Call with mu_ held and qmu_ free. The swap keeps qmu_ short, so queue() need not wait for the
// disk, while mu_ stops a second flush from overtaking this batch; writes therefore run in the
// order they were queued.
void Store::flush_locked() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> l(qmu_);
        batch.swap(queue_);
    }
    if (batch.empty()) return;
    // One transaction means one commit for the batch instead of one per write. If BEGIN fails, the
    // writes still run, each committing by itself.
    const bool tx = exec("BEGIN");
    for (auto &w : batch) w();
    if (tx) exec("COMMIT");
}

void Store::flush() {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
}

void Store::writer() {
    std::unique_lock<std::mutex> l(qmu_);
    while (!stopping_) {
        // Wakes at 2000 queued writes, on stop, or after 200 ms, so a lone write is picked up
        // within about that time. The predicate reads the queue under qmu_.
        qcv_.wait_for(l, std::chrono::milliseconds(200), [this] { return stopping_ || queue_.size() >= 2000; });
        if (queue_.empty()) continue;
        // flush() takes mu_ and then qmu_, so qmu_ has to be free here. Writes queued after the
        // last round are left to the destructor.
        l.unlock();
        flush();
        l.lock();
    }
}

bool Store::exec(const char *sql, std::string *err) {
    char *msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK && err) *err = reason(db_, rc, path_);
    return rc == SQLITE_OK;
}

bool Store::add_device(const DeviceRow &d, std::string *err) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("INSERT INTO devices(id,pin,kxup,name,profile) VALUES(?,?,?,?,?)"));
    s.bind(1, d.id).bind(2, d.pin).bind(3, d.kxup).bind(4, d.name).bind(5, d.profile);
    const int rc = s.step();
    // The bound strings are never NULL, so the constraint that can fail here is the primary key,
    // meaning a duplicate id.
    if (rc == SQLITE_CONSTRAINT) {
        *err = "device " + d.id + " is already registered";
        return false;
    }
    if (rc != SQLITE_DONE) {
        *err = reason(db_, rc, path_);
        return false;
    }
    return true;
}

std::optional<DeviceRow> Store::device(const std::string &id) {
    {
        // A cached row is returned without mu_, so the caller does not wait for a flush in
        // progress. qmu_ is released again before mu_ is taken, to keep the lock order.
        std::lock_guard<std::mutex> q(qmu_);
        auto r = rows_.find(id);
        if (r != rows_.end()) return r->second;
    }
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep(std::string("SELECT ") + kDeviceCols + " FROM devices WHERE id=?"));
    s.bind(1, id);
    // A miss is not cached, so a device registered later by add_device() is found on the next
    // call.
    if (s.step() != SQLITE_ROW) return std::nullopt;
    DeviceRow d = device_of(s);
    std::lock_guard<std::mutex> q(qmu_);
    // emplace keeps a row that another thread loaded in the meantime, with any edits queue() has
    // made to it since.
    return rows_.emplace(id, std::move(d)).first->second;
}

std::vector<DeviceRow> Store::devices() {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    std::vector<DeviceRow> out;
    Stmt s(prep(std::string("SELECT ") + kDeviceCols + " FROM devices ORDER BY id"));
    while (s.step() == SQLITE_ROW) out.push_back(device_of(s));
    return out;
}

bool Store::set_profile(const std::string &id, const std::string &doc) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("UPDATE devices SET profile=? WHERE id=?"));
    s.bind(1, doc).bind(2, id);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what tells
    // an unknown id from success. It is per connection and valid because mu_ is still held.
    const bool ok = s.step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
    std::lock_guard<std::mutex> q(qmu_);
    if (auto r = rows_.find(id); ok && r != rows_.end()) r->second.profile = doc;
    return ok;
}

void Store::set_online(const std::string &id, bool online, int64_t now) {
    queue(
        [this, id, online, now] {
            Stmt s(prep("UPDATE devices SET online=?, last_seen=? WHERE id=?"));
            s.bind(1, online ? 1 : 0).bind(2, now).bind(3, id);
            s.step();
        },
        id,
        [online, now](DeviceRow &r) {
            r.online = online;
            r.last_seen = now;
        });
}

void Store::set_fw_version(const std::string &id, const std::string &v) {
    queue(
        [this, id, v] {
            Stmt s(prep("UPDATE devices SET fw_version=? WHERE id=?"));
            s.bind(1, v).bind(2, id);
            s.step();
        },
        id, [&v](DeviceRow &r) { r.fw_version = v; });
}

void Store::set_profile_version(const std::string &id, const std::string &v) {
    queue(
        [this, id, v] {
            Stmt s(prep("UPDATE devices SET profile_version=? WHERE id=?"));
            s.bind(1, v).bind(2, id);
            s.step();
        },
        id, [&v](DeviceRow &r) { r.profile_version = v; });
}

void Store::set_modules(const std::string &id, const std::string &json) {
    queue(
        [this, id, json] {
            Stmt s(prep("UPDATE devices SET modules=? WHERE id=?"));
            s.bind(1, json).bind(2, id);
            s.step();
        },
        id, [&json](DeviceRow &r) { r.modules = json; });
}

void Store::all_offline() {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    // Open sessions get their start time as their end: one started at 1000 and never ended becomes
    // 1000 to 1000, a length of zero.
    exec("UPDATE devices SET online=0; UPDATE sessions SET ended=started WHERE ended IS NULL;");
    std::lock_guard<std::mutex> q(qmu_);
    for (auto &kv : rows_) kv.second.online = false;
}

// Runs at once and not through the queue, because the caller needs the new row id. Returns 0 on
// failure, an id no row gets here, so passing it to end_session() changes nothing.
int64_t Store::start_session(const std::string &id, int64_t now, const std::string &transport) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("INSERT INTO sessions(device,started,transport) VALUES(?,?,?)"));
    s.bind(1, id).bind(2, now).bind(3, transport);
    if (s.step() != SQLITE_DONE) return 0;
    return sqlite3_last_insert_rowid(db_);
}

void Store::end_session(int64_t session, int64_t now) {
    queue([this, session, now] {
        // The ended IS NULL condition lets the first end time stand; a second call for the same
        // session has no effect.
        Stmt s(prep("UPDATE sessions SET ended=? WHERE id=? AND ended IS NULL"));
        s.bind(1, now).bind(2, session);
        s.step();
    });
}

void Store::add_frame(const std::string &device, int64_t time, const std::string &dir, int code, int seq,
                      const std::string &data) {
    queue([this, device, time, dir, code, seq, data] {
        Stmt s(prep("INSERT INTO frames(device,time,dir,code,seq,data) VALUES(?,?,?,?,?,?)"));
        s.bind(1, device).bind(2, time).bind(3, dir).bind(4, code).bind(5, seq).bind(6, data);
        s.step();
        // The counter covers the frames of all devices and is guarded by mu_, under which the
        // closures run. Only the device of the frame that reaches prune_every_ is pruned, so a
        // history may exceed the limit in between.
        if (++since_prune_ >= prune_every_) {
            since_prune_ = 0;
            // The subquery skips the newest history_limit_ rows and takes the next id. With a
            // limit of 3 and ids 1 to 5, it skips 5, 4 and 3 and finds 2, so 1 and 2 are deleted.
            // With 3 rows or fewer it yields NULL, and nothing is deleted.
            Stmt p(prep("DELETE FROM frames WHERE device=?1 AND id <= (SELECT id FROM frames WHERE device=?1"
                        " ORDER BY id DESC LIMIT 1 OFFSET ?2)"));
            p.bind(1, device).bind(2, history_limit_);
            p.step();
        }
    });
}

std::vector<FrameRow> Store::history(const std::string &device, int limit) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    std::vector<FrameRow> out;
    // Newest first; the frames_by_device index covers both the filter and the order. SQLite treats
    // a negative limit as no limit.
    Stmt s(prep("SELECT id,time,dir,code,seq,data FROM frames WHERE device=? ORDER BY id DESC LIMIT ?"));
    s.bind(1, device).bind(2, limit);
    while (s.step() == SQLITE_ROW) {
        FrameRow f;
        f.id = s.num(0);
        f.time = s.num(1);
        f.dir = s.text(2);
        f.code = static_cast<int>(s.num(3));
        f.seq = static_cast<int>(s.num(4));
        f.data = s.text(5);
        out.push_back(std::move(f));
    }
    return out;
}

void Store::set_datapoint(const std::string &device, const std::string &name, const std::string &value, int64_t t) {
    queue([this, device, name, value, t] {
        // Keeps one row per device and name, using the table's primary key as the conflict target.
        // The write queued last wins, whatever its time t.
        Stmt s(prep("INSERT INTO datapoints(device,name,value,updated) VALUES(?,?,?,?)"
                    " ON CONFLICT(device,name) DO UPDATE SET value=excluded.value, updated=excluded.updated"));
        s.bind(1, device).bind(2, name).bind(3, value).bind(4, t);
        s.step();
    });
}

std::vector<DatapointValue> Store::datapoints(const std::string &device) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    std::vector<DatapointValue> out;
    Stmt s(prep("SELECT name,value,updated FROM datapoints WHERE device=?"));
    s.bind(1, device);
    while (s.step() == SQLITE_ROW) out.push_back({s.text(0), s.text(1), s.num(2)});
    return out;
}

// Stores the download as unfinished: sent starts at 0 and result at NULL from the schema, and the
// id, sent and result in d are ignored. Returns the new id, or 0 on failure.
int64_t Store::add_download(const DownloadRow &d) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("INSERT INTO downloads(device,kind,file,module,version,seq,size,time) VALUES(?,?,?,?,?,?,?,?)"));
    s.bind(1, d.device).bind(2, d.kind).bind(3, d.file).bind(4, d.module).bind(5, d.version).bind(6, d.seq);
    s.bind(7, d.size).bind(8, d.time);
    if (s.step() != SQLITE_DONE) return 0;
    return sqlite3_last_insert_rowid(db_);
}

std::optional<DownloadRow> Store::download(int64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep(std::string("SELECT ") + kDownloadCols + " FROM downloads WHERE id=?"));
    s.bind(1, id);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return download_of(s);
}

// Written immediately; an unknown id matches no row and is not reported.
void Store::set_download_sent(int64_t id, int64_t sent) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("UPDATE downloads SET sent=? WHERE id=?"));
    s.bind(1, sent).bind(2, id);
    s.step();
}

void Store::set_download_seq(int64_t id, int seq) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    Stmt s(prep("UPDATE downloads SET seq=? WHERE id=?"));
    s.bind(1, static_cast<int64_t>(seq)).bind(2, id);
    s.step();
}

// Gives the result to the newest unfinished download of the device and kind, and returns the
// updated row, or nothing when none is open. With 4 and 7 both open, the first result goes to 7
// and the next to 4.
std::optional<DownloadRow> Store::finish_download(const std::string &device, const std::string &kind,
                                                  const std::string &module, int result) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    int64_t id = 0;
    {
        // An empty module matches downloads of any module, which is why the value is bound twice.
        Stmt q(prep("SELECT id FROM downloads WHERE device=? AND kind=? AND (module=? OR ?='')"
                    " AND result IS NULL ORDER BY id DESC LIMIT 1"));
        q.bind(1, device).bind(2, kind).bind(3, module).bind(4, module);
        if (q.step() != SQLITE_ROW) return std::nullopt;
        id = q.num(0);
    }
    {
        Stmt u(prep("UPDATE downloads SET result=? WHERE id=?"));
        u.bind(1, result).bind(2, id);
        u.step();
    }
    // Read back after the update, so the returned row carries the new result.
    Stmt s(prep(std::string("SELECT ") + kDownloadCols + " FROM downloads WHERE id=?"));
    s.bind(1, id);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return download_of(s);
}

std::vector<DownloadRow> Store::downloads(const std::string &device, int limit) {
    std::lock_guard<std::mutex> l(mu_);
    flush_locked();
    std::vector<DownloadRow> out;
    Stmt s(prep(std::string("SELECT ") + kDownloadCols + " FROM downloads WHERE device=? ORDER BY id DESC LIMIT ?"));
    s.bind(1, device).bind(2, limit);
    while (s.step() == SQLITE_ROW) out.push_back(download_of(s));
    return out;
}

}  // namespace jyb_cloud
