// The ledger's accounts and login tokens: Argon2id password hashes, tokens
// stored only as their SHA-256, and the client addresses each account was
// logged in from. Threads: any; the connections serialise, one password
// hash runs at a time (PasswordHasher). The valid tokens are also kept in memory, dropped
// whenever any process has revoked a token since (see `account`).
#pragma once

#include "common/result.hpp"
#include "online/store/credentials.hpp"
#include "online/store/sqlite/connections.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class Accounts {
public:
    Accounts(Connections& connections, PasswordHasher& hasher) : db_(connections), hasher_(hasher) {}

    // Creates the account or changes its password; a change revokes every
    // token of the account, forgets its addresses and ends the logins whose
    // password check is under way. Returns whether the account is new.
    Result<bool> setPassword(std::string_view name, std::string_view password);

    // A new token when the password is right and still the account's when
    // the token is stored; nothing when the account does not exist or the
    // password is wrong (the two take the same time). `address` (a client
    // key) is remembered with the account on success.
    Result<std::optional<Token>> login(std::string_view name, std::string_view password, std::string_view address,
                                       std::int64_t now);

    // Whether `address` (a client key) has logged in to the account before.
    Result<bool> known(std::string_view name, std::string_view address);

    // The account a token belongs to while it is valid. Answered from memory
    // unless some process revoked a token since the last look, which costs
    // one read of SQLite's data_version per call.
    Result<std::optional<std::int64_t>> account(std::string_view token, std::int64_t now);

    // The same answer when it can be had without waiting: the token held in
    // memory, revocations looked at (the reader not busy). Nothing when it
    // cannot: the caller then asks `account` where waiting is fine.
    std::optional<std::int64_t> accountIfHeld(std::string_view token, std::int64_t now);

    // Revokes the token; an unknown token is no error.
    Status logout(std::string_view token);

private:
    // Drops the tokens held in memory when a revocation was committed since
    // the last look. The reader's lock is held.
    Status followRevocations();

    Connections& db_;
    PasswordHasher& hasher_;

    struct Valid {
        std::int64_t account;
        std::int64_t expires;
    };
    std::int64_t dataVersion_ = -1;  // the reader's, at the last look
    std::int64_t revocations_ = -1;
    std::mutex validMutex_;
    std::unordered_map<std::string, Valid> valid_;  // by token hash
};

