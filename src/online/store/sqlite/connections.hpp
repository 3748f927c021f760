// The ledger's connections to its one SQLite file, and the one rule for a
// database error. A store holds a connection's mutex for the whole of each
// use (a prepared statement, a transaction); the writer is shared by the
// stores so that one commit at a time reaches the disk.
#pragma once

#include "common/result.hpp"
#include "online/store/sqlite/sqlite.hpp"
#include "online/store/store.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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

// Prepares the statements of one use, in order; the first that fails
// fails the whole by the rule above.
template <typename... Texts>
Result<std::array<sql::Statement*, sizeof...(Texts)>> prepareAll(sql::Database& db, Texts... texts) {
    std::array<sql::Statement*, sizeof...(Texts)> out{};
    std::size_t i = 0;
    std::optional<Error> failure;
    auto one = [&](std::string_view text) {
        if (failure) return;
        auto s = db.prepare(text);
        if (!s) failure = databaseFailed(s.error());
        else out[i++] = *s;
    };
    (one(texts), ...);
    if (failure) return *failure;
    return out;
}
