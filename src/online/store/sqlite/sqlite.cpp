#include "online/store/sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace sql {

struct Database::Cache {
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements;
};

namespace {

constexpr mode_t ownerOnly = 0600;

// Creates the file owner-only before SQLite opens it: SQLite gives its -wal
// and -shm the database file's mode. Files left readable by others (an
// older copy, a hand-made file) are made owner-only again. By path, never
// by opening the file: closing any descriptor of a file drops every POSIX
// lock this process holds on it, SQLite's own included (another connection
// of this process may have it open).
Status makePrivate(const std::filesystem::path& file) {
    if (::chmod(file.c_str(), ownerOnly) != 0) {
        if (errno != ENOENT) return Error{file.string() + ": " + std::strerror(errno)};
        // New: no connection can hold it yet, so its descriptor may be closed.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
        if (fd < 0 && errno != EEXIST) return Error{file.string() + ": " + std::strerror(errno)};
        if (fd >= 0) ::close(fd);
        if (::chmod(file.c_str(), ownerOnly) != 0) return Error{file.string() + ": " + std::strerror(errno)};
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = file.string() + suffix;
        if (::chmod(side.c_str(), ownerOnly) != 0 && errno != ENOENT)
            return Error{side + ": " + std::strerror(errno)};
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file, int busyMs) {
    if (Status s = makePrivate(file); !s) return s.error();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Error{message};
    }
    std::unique_ptr<Database> owner(new Database(db));
    sqlite3_busy_timeout(db, busyMs);
    sqlite3_extended_result_codes(db, 1);
    // WAL survives in the file; FULL makes every commit reach the disk
    // before it returns, so an answered change outlives a kill or a crash.
    if (Status s = owner->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !s)
        return s.error();
    return owner;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Database::~Database() {
    cache_.reset();  // statements are finalised before the connection closes
    sqlite3_close(db_);
}

Status Database::exec(std::string_view text) {
    char* message = nullptr;
    std::string owned(text);
    if (sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        Error error{message ? message : lastError()};
        sqlite3_free(message);
        return error;
    }
    return {};
}

Result<Statement*> Database::prepare(std::string_view text) {
    if (auto it = cache_->statements.find(text); it != cache_->statements.end()) return it->second.get();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, text.data(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
        return Error{lastError()};
    auto& slot = cache_->statements[std::string(text)];
    slot = std::make_unique<Statement>(db_, stmt);
    return slot.get();
}

std::string Database::lastError() const { return sqlite3_errmsg(db_); }

Result<std::int64_t> Database::dataVersion() {
    auto pragma = prepare("PRAGMA data_version");
    if (!pragma) return pragma.error();
    Run q(*pragma);
    if (!q->next()) return Error{lastError()};
    return q->integer(0);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) failed_ = true;
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        failed_ = true;
    return *this;
}

bool Statement::next() {
    if (failed_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) failed_ = true;
    return false;
}

Status Statement::run() {
    while (next()) {
    }
    return status();
}

Status Statement::status() const {
    if (failed_) return Error{sqlite3_errmsg(db_)};
    return {};
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    failed_ = false;
}

Transaction::~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
}

Status Transaction::begin() {
    Status s = db_.exec("BEGIN IMMEDIATE");
    open_ = s.ok();
    return s;
}

Status Transaction::commit() {
    Status s = db_.exec("COMMIT");
    if (s) open_ = false;
    return s;
}

}  // namespace sql
