// The brake on password guessing, against the client address and against
// the account. An attempt is in flight from the moment it is admitted until
// its password is checked, and counts as failed only when it fails: a crew
// behind one office address logging in at once is not held up, while the
// attempts in flight per address are capped so that parallel guesses cannot
// slip past the count. An address that keeps failing waits longer each
// time; an account that fails too often in a minute from anywhere is held
// for the rest of that minute. Two ways past an account's hold-up keep the
// crew in without opening it to guessing: an address that has logged in to
// the account before (the ledger remembers those in its database: they
// outlive a restart, and a password change, by whichever process, forgets
// them), and an address with no failures of its own, which is let through
// slowed, one such attempt per account at a time with a spacing between
// them, so that guesses from fresh addresses stay bounded per account.
//
// The arithmetic is written once here, free functions over plain values;
// the SQLite site keeps those values in this process's memory (Limiter), the
// PostgreSQL store in its tables, the attempts in flight included.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct LimiterRules {
    int freeFailures = 5;               // per address before the first wait
    std::int64_t firstWaitMs = 60'000;  // then doubling with every failure
    std::int64_t longestWaitMs = 3'600'000;
    int accountFailures = 10;  // per account in one window
    std::int64_t accountWindowMs = 60'000;
    // Attempts one address may have in flight at once; past it, a short wait.
    int inFlightPerAddress = 8;
    std::int64_t inFlightWaitMs = 1'000;
    // A held account lets one attempt from an address without failures
    // through at most this often.
    std::int64_t heldAccountSpacingMs = 3'000;
    // Where the attempts in flight are shared by several processes, one that
    // was never ended (its process died) stops counting after this long:
    // far past any password check.
    std::int64_t attemptLeaseMs = 60'000;
    std::size_t maxTracked = 100'000;  // entries kept before old ones are dropped
    // Accounts an address's failures are told apart for (so that a success
    // takes back only that account's), beyond which they are only summed.
    std::size_t accountsPerAddress = 8;
};

// What the limiter knows of one client address.
struct AddressStrikes {
    int failures = 0;
    int inFlight = 0;
    std::int64_t until = 0;  // waiting until then
    std::int64_t last = 0;   // the last failure
    std::map<std::string, int, std::less<>> byAccount;
};

// What the limiter knows of one account.
struct AccountWindow {
    std::int64_t start = 0;
    int failures = 0;
    int inFlight = 0;
    std::int64_t nextPassage = 0;  // when a held account next lets a clean address through
};

enum class LoginOutcome { failed, succeeded, undecided };

// Admits an attempt at `account` (its window `window`) from an address
// (`strikes`), `known` when that address has logged in to the account
// before: nothing, and the attempt is in flight; or how long (ms) the
// client must wait instead.
std::optional<std::int64_t> admitAttempt(const LimiterRules& rules, AddressStrikes& strikes, AccountWindow& window,
                                         bool known, std::int64_t now);

// Ends an admitted attempt. Only a failure counts; a success also forgets
// the address's failures at this account (not those at others); an
// attempt that could not be decided (a database error) leaves no trace.
void endAttempt(const LimiterRules& rules, AddressStrikes& strikes, AccountWindow& window, std::string_view account,
                LoginOutcome outcome, std::int64_t now);

// Whether the state still says anything worth keeping at `now`.
bool worthKeeping(const LimiterRules& rules, const AddressStrikes& strikes, std::int64_t now);
bool worthKeeping(const LimiterRules& rules, const AccountWindow& window, std::int64_t now);

// The limiter's state of one process, in its memory.
class Limiter {
public:
    explicit Limiter(LimiterRules rules = {}) : rules_(rules) {}

    // Admits an attempt to log in to `account` from `address` (a client key),
    // `known` when that address has logged in to the account before. Returns
    // how long the client must wait instead (ms), or nothing when it may
    // try; then `finish` must follow.
    std::optional<std::int64_t> admit(std::string_view account, std::string_view address, bool known,
                                      std::int64_t now);

    // The admitted attempt's outcome.
    void finish(std::string_view account, std::string_view address, LoginOutcome outcome, std::int64_t now);

private:
    void prune(std::int64_t now);

    LimiterRules rules_;
    std::mutex mutex_;
    std::unordered_map<std::string, AddressStrikes> addresses_;
    std::unordered_map<std::string, AccountWindow> accounts_;
};

// The part of a client address that one client controls: the address
// itself for IPv4, the /64 network for IPv6 (one host can hold them all).
std::string clientKey(std::string_view address);
