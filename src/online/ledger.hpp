// The crew's cloud ledger: accounts with Argon2id passwords, login tokens
// stored only as hashes, and each account's rows with their revisions, all
// in one SQLite file. One object owns two connections, one that writes and
// one that reads (WAL lets reads go on while a commit waits for the disk),
// each behind its own mutex; each change is on disk before the call
// returns. Rows change only through this object (one process holds the
// file), so each account's rows are also kept in memory once read.
#pragma once

#include "common/result.hpp"
#include "labels/book.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sql {
class Database;
}

inline constexpr std::size_t tokenBytes = 32;  // 256 random bits
inline constexpr std::int64_t tokenLifetimeMs = 180LL * 24 * 60 * 60 * 1000;
// The largest book the local service takes in one save: a book the ledger
// holds must fit, or the page could never store what it adopts.
inline constexpr std::size_t maxBookBytes = 2 * 1024 * 1024;
inline constexpr std::size_t maxAccountNameBytes = 64;
inline constexpr std::size_t minPasswordChars = 8;
inline constexpr std::size_t maxPasswordBytes = 1024;

inline constexpr std::string_view ledgerFailedMessage = "网上的记录没有存好，请再试一次";

// One change as the page sends it: the row's texts and the revision it was based on.
struct Change {
    std::string ip;
    std::string sw;
    std::string port;
    std::string note;
    std::string base;
};

// Argon2id cost. The default is libsodium's interactive level; tests may ask
// for the minimum so that they run quickly.
struct PasswordCost {
    unsigned long long ops;
    std::size_t memory;
    static PasswordCost interactive();
    static PasswordCost minimum();
};

struct Token {
    std::string text;        // handed out once, never stored
    std::int64_t expires;    // ms since the epoch
};

class Ledger {
public:
    static Result<std::unique_ptr<Ledger>> open(const std::filesystem::path& file,
                                                PasswordCost cost = PasswordCost::interactive());
    ~Ledger();

    // Creates the account or changes its password; a change revokes every
    // token of the account. Returns whether the account is new.
    Result<bool> setPassword(std::string_view name, std::string_view password);

    // A new token when the password is right; nothing when the account does
    // not exist or the password is wrong (the two take the same time).
    Result<std::optional<Token>> login(std::string_view name, std::string_view password, std::int64_t now);

    // The account a token belongs to while it is valid.
    Result<std::optional<std::int64_t>> account(std::string_view token, std::int64_t now);

    // Revokes the token; an unknown token is no error.
    Status logout(std::string_view token);

    // The account's whole state as the page's rows (dirty false).
    Result<std::shared_ptr<const Rows>> rows(std::int64_t account);

    // Applies the changes whose base is the row's current revision, each as
    // one new revision with `at` = now, all in one transaction, and returns
    // the state afterwards. A batch that would leave more rows, or a larger
    // book, than the local store takes is refused whole and changes nothing.
    struct Applied {
        std::shared_ptr<const Rows> rows;  // the state after the batch
        std::string refused;  // why the batch was refused; empty when it was applied
    };
    Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes, std::int64_t now);

private:
    struct Connection {
        std::mutex mutex;
        std::unique_ptr<sql::Database> db;
    };
    Ledger(std::unique_ptr<sql::Database> writer, std::unique_ptr<sql::Database> reader, PasswordCost cost);
    // The account's rows from the cache, or read through `db` (whose lock the caller holds).
    Result<std::shared_ptr<const Rows>> cachedRows(sql::Database& db, std::int64_t account);

    // Copies the WAL back into the database file now and then, so that no
    // answered commit waits for that (and its flush) itself.
    void checkpointLoop(std::stop_token stop);

    Connection writer_;
    Connection reader_;
    std::unique_ptr<sql::Database> checkpointer_;
    std::mutex cacheMutex_;
    std::unordered_map<std::int64_t, std::shared_ptr<const Rows>> cache_;
    // One password hash at a time: each takes tens of MiB for a while.
    std::mutex hashing_;
    PasswordCost cost_;
    std::string dummyHash_;  // verified against when the account is unknown
    std::jthread checkpoints_;  // last: stops before the connections close
};

// Whether every change names a private address and keeps the local store's
// row rules; the message names the first address that does not.
Status checkChanges(const std::vector<Change>& changes);

// Checks a name and password for `setPassword`; the message says what is wrong.
Status checkAccountName(std::string_view name);
Status checkPassword(std::string_view password);

// Milliseconds since the epoch by the wall clock.
std::int64_t wallClockMs();
