// What an account's password and tokens are, whichever database keeps them:
// the name and password rules, Argon2id hashing (one hash at a time, for
// its memory), and tokens handed out once and stored only as their SHA-256.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

inline constexpr std::size_t tokenBytes = 32;  // 256 random bits
inline constexpr std::int64_t tokenLifetimeMs = 180LL * 24 * 60 * 60 * 1000;
inline constexpr std::size_t maxAccountNameBytes = 64;
inline constexpr std::size_t minPasswordChars = 8;
inline constexpr std::size_t maxPasswordBytes = 1024;
// Tokens kept per account: a crew that logs in on many devices over months
// keeps the newest ones.
inline constexpr int maxTokensPerAccount = 1000;
// Addresses remembered per account, the most recent ones.
inline constexpr int maxKnownPerAccount = 32;

// Argon2id cost. The default is libsodium's interactive level; tests may ask
// for the minimum so that they run quickly.
struct PasswordCost {
    unsigned long long ops;
    std::size_t memory;
    static PasswordCost interactive();
    static PasswordCost minimum();
};

struct Token {
    std::string text;      // handed out once, never stored
    std::int64_t expires;  // ms since the epoch
};

// Checks a name and password for a password change; the message says what is wrong.
Status checkAccountName(std::string_view name);
Status checkPassword(std::string_view password);

// The stored form of a token: its SHA-256, 32 bytes.
std::string tokenHash(std::string_view token);
// A fresh random token valid from `now` for tokenLifetimeMs.
Token newToken(std::int64_t now);

// Argon2id with one hash at a time per process: each takes tens of MiB for a while.
class PasswordHasher {
public:
    static Result<std::unique_ptr<PasswordHasher>> make(PasswordCost cost);
    Result<std::string> hash(std::string_view password);
    // Whether `password` opens `stored`; with no stored hash (an unknown
    // account) a made-up one is checked, so that both take the same time.
    bool verify(const std::optional<std::string>& stored, std::string_view password);

private:
    explicit PasswordHasher(PasswordCost cost) : cost_(cost) {}
    PasswordCost cost_;
    std::string dummyHash_;
    std::mutex hashing_;
};
