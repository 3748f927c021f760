#include "online/store/postgres/schema.hpp"

#include <string>

namespace {

// Any fixed number: the lock names the ledger's schema among all advisory
// locks taken on the database.
constexpr const char* lockSchema = "SELECT pg_advisory_xact_lock(7167100301)";

// Each step brings the schema from the version before it to its own.
// `generation` moves with every password change: a login proves the
// password of one generation and gets a token only while it is current.
// `revision` is the account's counter of row changes; a process checks its
// cached answer against it. The limiter's tables hold each client address's
// failures (and per account it tried), and each account's current window
// and when it next lets an address without failures through while held.
constexpr const char* steps[] = {
    R"(
CREATE TABLE accounts(
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    hash TEXT NOT NULL,
    revision BIGINT NOT NULL DEFAULT 0,
    generation BIGINT NOT NULL DEFAULT 0);
CREATE TABLE tokens(
    hash BYTEA PRIMARY KEY,
    account BIGINT NOT NULL REFERENCES accounts(id),
    expires BIGINT NOT NULL);
CREATE INDEX tokens_account ON tokens(account);
CREATE TABLE book_rows(
    account BIGINT NOT NULL REFERENCES accounts(id),
    ip TEXT NOT NULL,
    sw TEXT NOT NULL,
    port TEXT NOT NULL,
    note TEXT NOT NULL,
    rev TEXT NOT NULL,
    at BIGINT NOT NULL,
    PRIMARY KEY(account, ip));
CREATE TABLE known_addresses(
    account BIGINT NOT NULL REFERENCES accounts(id),
    address TEXT NOT NULL,
    at BIGINT NOT NULL,
    PRIMARY KEY(account, address));
CREATE TABLE limiter_addresses(
    address TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    until BIGINT NOT NULL,
    last BIGINT NOT NULL);
CREATE TABLE limiter_address_accounts(
    address TEXT NOT NULL REFERENCES limiter_addresses(address) ON DELETE CASCADE,
    account TEXT NOT NULL,
    failures INTEGER NOT NULL,
    PRIMARY KEY(address, account));
CREATE TABLE limiter_accounts(
    account TEXT PRIMARY KEY,
    start BIGINT NOT NULL,
    failures INTEGER NOT NULL,
    next_passage BIGINT NOT NULL);
)",
    // Each attempt in flight, whichever process admitted it, until it ends
    // or its lease lapses (a process that died cannot end its own).
    R"(
CREATE TABLE limiter_attempts(
    id BIGSERIAL PRIMARY KEY,
    address TEXT NOT NULL,
    account TEXT NOT NULL,
    lapses BIGINT NOT NULL);
CREATE INDEX limiter_attempts_address ON limiter_attempts(address, account);
CREATE INDEX limiter_attempts_account ON limiter_attempts(account);
)",
};
static_assert(std::size(steps) == postgresSchemaVersion);

}  // namespace

Status preparePostgresSchema(pg::Connection& c) {
    pg::Transaction tx(c);
    if (Status s = tx.begin(); !s) return s;
    if (Status s = c.exec(lockSchema); !s) return s;
    if (Status s = c.exec("CREATE TABLE IF NOT EXISTS ledger_schema(version INTEGER NOT NULL)"); !s) return s;
    static constexpr pg::Statement version{"schema_version", "SELECT version FROM ledger_schema"};
    auto rows = c.run(version);
    if (!rows) return rows.error();
    const std::int64_t at = rows->count() ? rows->integer(0, 0) : 0;
    if (at > postgresSchemaVersion)
        return Error{"the ledger's tables are of version " + std::to_string(at) +
                     ", newer than this program's " + std::to_string(postgresSchemaVersion)};
    for (std::int64_t step = at; step < postgresSchemaVersion; ++step)
        if (Status s = c.exec(steps[step]); !s) return s;
    if (at == 0) {
        if (Status s = c.exec("INSERT INTO ledger_schema(version) VALUES(0)"); !s) return s;
    }
    if (at != postgresSchemaVersion) {
        std::string bump = "UPDATE ledger_schema SET version = " + std::to_string(postgresSchemaVersion);
        if (Status s = c.exec(bump); !s) return s;
    }
    return tx.commit();
}
