// The brake on password guessing. Each login attempt is counted before the
// password is checked, against the client address and against the account:
// an address that keeps failing waits longer each time, and an account that
// fails too often in a minute from anywhere waits out the rest of that
// minute, so that guessing from many addresses is slow too. An address
// that has logged in to the account before is not held up by the account's
// count: the crew cannot be locked out by someone else's guessing. Its own
// failures still make it wait, and count against the account. (The ledger
// remembers those addresses in its database: they outlive a restart, and a
// password change, by whichever process, forgets them.) The arithmetic is
// written once here on plain values; the SQLite site keeps those values in
// this process's memory, the PostgreSQL store in its tables.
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
    std::size_t maxTracked = 100'000;  // entries kept before old ones are dropped
    // Accounts an address's failures are told apart for (so that a success
    // takes back only that account's), beyond which they are only summed.
    std::size_t accountsPerAddress = 8;
};

// One client address's failures, and those per account it tried.
struct AddressStrikes {
    int failures = 0;
    std::int64_t until = 0;  // waiting until then
    std::int64_t last = 0;
    std::map<std::string, int, std::less<>> byAccount;
};

// One account's failures in its current window.
struct AccountWindow {
    std::int64_t start = 0;
    int failures = 0;
};

// Counts an attempt on the client's strikes and the account's window;
// returns how long the client must wait instead (ms), or nothing when it may try.
std::optional<std::int64_t> countAttempt(const LimiterRules& rules, AddressStrikes& strikes,
                                         AccountWindow& window, std::string_view account, bool known,
                                         std::int64_t now);
// Takes a successful attempt back off both.
void countSuccess(const LimiterRules& rules, AddressStrikes& strikes, AccountWindow& window,
                  std::string_view account);
// Whether strikes or a window may be forgotten at `now`.
bool forgettable(const LimiterRules& rules, const AddressStrikes& strikes, std::int64_t now);
bool forgettable(const LimiterRules& rules, const AccountWindow& window, std::int64_t now);

// The strikes of one process, in its memory.
class Limiter {
public:
    explicit Limiter(LimiterRules rules = {}) : rules_(rules) {}

    // Counts an attempt to log in to `account` from `address` (a client key),
    // `known` when that address has logged in to the account before. Returns
    // how long the client must wait instead (ms), or nothing when it may try.
    std::optional<std::int64_t> attempt(std::string_view account, std::string_view address, bool known,
                                        std::int64_t now);

    // The attempt succeeded: it no longer counts against the account, and
    // the address's failures at this account are forgotten (not those at others).
    void succeeded(std::string_view account, std::string_view address, std::int64_t now);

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
