#include "online/store/sqlite/schema.hpp"

#include <string>
#include <string_view>

namespace {

// `generation` moves with every password change: a login proves the
// password of one generation and gets a token only while it is current.
// `known` holds the client addresses that logged in to an account, whose
// logins other people's guessing does not hold up. `revocations` counts
// the revocations of tokens, so that a serving process learns of one made
// by another process (the `account` command) from one small read; the
// triggers count every token deleted or changed, by whichever program.
constexpr std::string_view tables = R"(
CREATE TABLE IF NOT EXISTS accounts(
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    hash TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
    hash BLOB PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account);
CREATE TABLE IF NOT EXISTS rows(
    account INTEGER NOT NULL REFERENCES accounts(id),
    ip TEXT NOT NULL,
    sw TEXT NOT NULL,
    port TEXT NOT NULL,
    note TEXT NOT NULL,
    rev TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY(account, ip)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS known(
    account INTEGER NOT NULL REFERENCES accounts(id),
    address TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY(account, address)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS revocations(
    id INTEGER PRIMARY KEY CHECK(id = 0),
    count INTEGER NOT NULL);
INSERT OR IGNORE INTO revocations(id, count) VALUES(0, 0);
CREATE TRIGGER IF NOT EXISTS tokens_deleted AFTER DELETE ON tokens
    BEGIN UPDATE revocations SET count = count + 1 WHERE id = 0; END;
CREATE TRIGGER IF NOT EXISTS tokens_changed AFTER UPDATE ON tokens
    BEGIN UPDATE revocations SET count = count + 1 WHERE id = 0; END;
)";

// The version of a file written before the number was kept: its tables
// are those of version 1, perhaps without accounts' generations.
constexpr std::int64_t unversioned = 0;

Result<std::int64_t> schemaVersion(sql::Database& db) {
    auto pragma = db.prepare("PRAGMA user_version");
    if (!pragma) return pragma.error();
    sql::Run q(*pragma);
    if (!q->next()) return Error{db.lastError()};
    return q->integer(0);
}

}  // namespace

Status createSchema(sql::Database& db) {
    sql::Transaction tx(db);
    if (Status s = tx.begin(); !s) return s;
    // Read inside the transaction: a process that upgraded the file meanwhile is seen.
    auto version = schemaVersion(db);
    if (!version) return version.error();
    if (*version > sqliteSchemaVersion)
        return Error{"the ledger file's tables are of version " + std::to_string(*version) +
                     ", newer than this program's " + std::to_string(sqliteSchemaVersion)};
    if (*version == sqliteSchemaVersion) return tx.commit();
    if (Status s = db.exec(tables); !s) return s;
    // A file made before accounts had generations gets the column.
    if (*version == unversioned && !db.prepare("SELECT generation FROM accounts LIMIT 0"))
        if (Status s = db.exec("ALTER TABLE accounts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0"); !s)
            return s;
    if (Status s = db.exec("PRAGMA user_version = " + std::to_string(sqliteSchemaVersion)); !s) return s;
    return tx.commit();
}
