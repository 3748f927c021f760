// The one face of the ledger's store that the ledger route speaks to:
// accounts, tokens, each account's rows, and the brake on guessing. Two
// stores stand behind it, a single SQLite file for one serving process and
// PostgreSQL for any number of them; which one is the -db option's word.
// Threads: any. Every call may wait for the database, never for long on a
// connection's thread (the route runs on the server's workers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "online/store/changes.hpp"
#include "online/store/credentials.hpp"
#include "online/store/limiter.hpp"

// A database failure the crew may see; what the database said goes to the operator.
inline constexpr std::string_view ledgerFailedMessage = "网上的记录没有存好，请再试一次";
// The database cannot be reached for now: answered 503, to be tried again.
inline constexpr std::string_view ledgerUnavailableMessage = "网上的记录暂时连不上，请过一会儿再试";
inline constexpr int ledgerRetryAfterSeconds = 5;

class LedgerStore {
public:
    virtual ~LedgerStore() = default;

    // Creates the account or changes its password; a change revokes every
    // token of the account, forgets its addresses and ends the logins whose
    // password check is under way. Returns whether the account is new.
    virtual Result<bool> setPassword(std::string_view name, std::string_view password) = 0;

    // A new token when the password is right and still the account's when
    // the token is stored; nothing when the account does not exist or the
    // password is wrong (the two take the same time). `address` (a client
    // key) is remembered with the account on success.
    virtual Result<std::optional<Token>> login(std::string_view name, std::string_view password,
                                               std::string_view address, std::int64_t now) = 0;

    // Whether `address` (a client key) has logged in to the account before.
    virtual Result<bool> known(std::string_view name, std::string_view address) = 0;

    // The account a token belongs to while it is valid.
    virtual Result<std::optional<std::int64_t>> account(std::string_view token, std::int64_t now) = 0;

    // Revokes the token; an unknown token is no error.
    virtual Status logout(std::string_view token) = 0;

    // The account's whole state as the page's rows (dirty false).
    virtual Result<AccountState> state(std::int64_t account) = 0;

    // The state of the account a token belongs to while the token is valid:
    // the unchanged sync, in as few reads as the store can.
    virtual Result<std::optional<AccountState>> stateFor(std::string_view token, std::int64_t now) {
        auto owner = account(token, now);
        if (!owner) return owner.error();
        if (!*owner) return std::optional<AccountState>();
        auto read = state(**owner);
        if (!read) return read.error();
        return std::optional<AccountState>(std::move(*read));
    }

    // The same state when the store can give it without waiting: the token
    // and the account's state held in memory, revocations followed. Nothing
    // when it cannot (the default); the caller then asks `stateFor` where
    // waiting is fine. A store shared by several processes must look at the
    // database for every sync, so it keeps the default.
    virtual std::optional<AccountState> stateIfHeld(std::string_view /*token*/, std::int64_t /*now*/) {
        return std::nullopt;
    }

    // Applies a batch by mergeChanges, all in one transaction, and returns
    // the state afterwards; a refused batch changes nothing.
    struct Applied {
        AccountState state;   // after the batch
        std::string refused;  // why the batch was refused; empty when it was applied
    };
    virtual Result<Applied> apply(std::int64_t account, const std::vector<Change>& changes,
                                  std::int64_t now) = 0;

    // The limiter's two steps (see limiter.hpp), on the state this store
    // keeps: admits a login attempt (nothing) or tells how long (ms) the
    // client must wait instead; and ends an admitted attempt with its
    // outcome. Every admitted attempt is finished, whatever became of it.
    virtual Result<std::optional<std::int64_t>> admit(std::string_view account, std::string_view address,
                                                      bool known, std::int64_t now) = 0;
    virtual Status finish(std::string_view account, std::string_view address, LoginOutcome outcome,
                          std::int64_t now) = 0;

    // How the operator is shown where the ledger is (a PostgreSQL URI without its password).
    virtual std::string shownWhere() const = 0;
};

// Whether -db names a PostgreSQL connection URI rather than a file.
bool isPostgresUri(std::string_view where);

// Opens the store -db names: a PostgreSQL URI, or else an SQLite file.
Result<std::unique_ptr<LedgerStore>> openLedgerStore(std::string_view where,
                                                     PasswordCost cost = PasswordCost::interactive(),
                                                     LimiterRules rules = {});
