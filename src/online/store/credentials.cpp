/*
 * Implements the account name and password checks, token creation and hashing, and Argon2id
 * password hashing through libsodium. PasswordHasher::make initialises libsodium and computes a
 * hash of a random password to stand for unknown accounts. hash and verify share one mutex, so
 * only one Argon2id computation per hasher runs at a time.
 */
#include "online/store/credentials.hpp"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "json/json.hpp"
#include "labels/book.hpp"

namespace {

constexpr std::string_view badNameMessage = "账号名要有 1 到 64 个字节，不能有冒号或控制字符";
constexpr std::string_view shortPasswordMessage = "密码至少要 8 个字符";
constexpr std::string_view longPasswordMessage = "密码太长了";
constexpr std::string_view noMemoryMessage = "Argon2id: out of memory";
constexpr std::string_view noRandomMessage = "libsodium 没能启动";

std::string hex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex writes two digits per byte plus a terminating NUL, and the NUL is then
    // popped. Example: 32 token bytes become 64 characters.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

}  // namespace

PasswordCost PasswordCost::interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimum() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

Status checkAccountName(std::string_view name) {
    // A name passes only if it has 1 to 64 bytes, is valid UTF-8 (validUtf8 returns it unchanged),
    // and has no colon, C0 control character or DEL.
    bool plain = !name.empty() && name.size() <= maxAccountNameBytes && json::validUtf8(name) == name &&
                 std::ranges::none_of(name, [](char c) {
                     return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                 });
    if (!plain) return Error{std::string(badNameMessage)};
    return {};
}

Status checkPassword(std::string_view password) {
    if (password.size() > maxPasswordBytes) return Error{std::string(longPasswordMessage)};
    // The maximum is counted in bytes and the minimum in characters. Eight three-byte characters
    // take 24 bytes and pass.
    if (countCharacters(password) < minPasswordChars) return Error{std::string(shortPasswordMessage)};
    return {};
}

std::string tokenHash(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    // The token is stored as the raw 32-byte digest, not hex.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Token newToken(std::int64_t now) {
    unsigned char random[tokenBytes];
    randombytes_buf(random, sizeof random);
    Token token{.text = hex(random, sizeof random), .expires = now + tokenLifetimeMs};
    // The random bytes are wiped once their hex text exists; only the text leaves the function.
    sodium_memzero(random, sizeof random);
    return token;
}

Result<std::unique_ptr<PasswordHasher>> PasswordHasher::make(PasswordCost cost) {
    // sodium_init runs before anything here uses libsodium's random bytes or pwhash.
    if (sodium_init() < 0) return Error{std::string(noRandomMessage)};
    std::unique_ptr<PasswordHasher> h(new PasswordHasher(cost));
    // A hash of a random password, so that a login to an unknown account
    // costs what a wrong password costs.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    // The password hashed here is the hex text of 16 random bytes, 32 characters that nobody
    // knows.
    auto dummy = h->hash(hex(random, sizeof random));
    if (!dummy) return dummy.error();
    h->dummyHash_ = std::move(*dummy);
    return h;
}

Result<std::string> PasswordHasher::hash(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // The lock is held for the whole computation, keeping one Argon2id memory block in use at a
    // time.
    std::lock_guard hold(hashing_);
    if (crypto_pwhash_str(out, password.data(), password.size(), cost_.ops, cost_.memory) != 0)
        return Error{std::string(noMemoryMessage)};
    return std::string(out);
}

bool PasswordHasher::verify(const std::optional<std::string>& stored, std::string_view password) {
    const std::string& against = stored ? *stored : dummyHash_;
    std::lock_guard hold(hashing_);
    // The hash is verified before `stored` is tested, so an unknown account still costs one full
    // Argon2id check and always yields false.
    return crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0 &&
           stored.has_value();
}
