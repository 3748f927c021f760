// A thin owner of one SQLite connection and its prepared statements: errors
// come back as values. A prepared statement lives as long as its connection;
// a `Run` holds it for one use and resets it (bindings cleared) when the run
// goes out of scope. Not safe for concurrent use: the owner serialises.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

class Statement;

class Database {
public:
    // Opens (creating if need be) the database file, in WAL mode with
    // synchronous FULL, waiting up to `busyMs` for another process's lock.
    // The file, its -wal and its -shm are made readable by the owner only,
    // whatever the umask, and made so again when they were not.
    static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file, int busyMs = 5000);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs statements that return no rows.
    Status exec(std::string_view text);
    // A statement prepared once and kept for the life of the connection.
    Result<Statement*> prepare(std::string_view text);
    std::string lastError() const;
    // Moves whenever another connection, of this process or another, has
    // committed since the last call (SQLite's data_version).
    Result<std::int64_t> dataVersion();

private:
    explicit Database(sqlite3* db);
    struct Cache;
    sqlite3* db_;
    std::unique_ptr<Cache> cache_;
};

// One run of a prepared statement: bind, then step through its rows. The
// statement is reset and its bindings cleared when the run ends.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);

    // Steps to the next row: true with a row, false when done or failed
    // (see `failed`).
    bool next();
    // Runs a statement that returns no rows to its end.
    Status run();
    bool failed() const { return failed_; }
    Status status() const;

    std::int64_t integer(int column) const;
    std::string text(int column) const;

    void reset();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool failed_ = false;
};

// Holds a statement for one run and resets it afterwards.
class Run {
public:
    explicit Run(Statement* s) : s_(s) {}
    ~Run() { s_->reset(); }
    Statement* operator->() const { return s_; }
    Statement& operator*() const { return *s_; }

private:
    Statement* s_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) {}
    ~Transaction();
    Status begin();
    Status commit();

private:
    Database& db_;
    bool open_ = false;
};

}  // namespace sql
