// The ledger's connections to its one SQLite file, and the one rule for a
// database error. A store holds a connection's mutex for the whole of each
// use (a prepared statement, a transaction); the writer is shared by the
// stores so that one commit at a time reaches the disk.
#pragma once

#include "common/result.hpp"
#include "online/sqlite.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

inline constexpr std::string_view ledgerFailedMessage = "网上的记录没有存好，请再试一次";

struct Connection {
    std::mutex mutex;
    std::unique_ptr<sql::Database> db;
};

// One writer and one reader (WAL lets reads go on while a commit waits for
// the disk). The schema is in place once open.
struct Connections {
    Connection writer;
    Connection reader;
    static Result<std::unique_ptr<Connections>> open(const std::filesystem::path& file);
};

// Every database failure becomes this: SQLite's own text goes to standard
// error for the operator, the value carries the message the crew may see
// (the internet never learns what the database said).
Error databaseFailed(std::string_view detail);
Error databaseFailed(const sql::Database& db);
Error databaseFailed(const Error& sqlite);
