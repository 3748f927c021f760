// SNMPv3's user-based security (USM) for one user: its protocols, password
// to key with localisation by engine ID (cached), the truncated HMAC tags
// and the privacy of the scoped PDU (AES-128-CFB, DES-CBC). The hashes and
// ciphers come from src/crypto. Pure functions, except KeyCache, which
// one thread at a time owns.
#pragma once

#include "common/result.hpp"
#include "crypto/crypto.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snmp {

using ByteView = std::span<const std::uint8_t>;

enum class AuthProtocol { none, md5, sha, sha224, sha256, sha384, sha512 };
enum class PrivProtocol { none, aes, des };

// The hash behind an authentication protocol (none has none: sha1 returned).
crypto::Hash hashOf(AuthProtocol auth);
// The length of msgAuthenticationParameters: 12 for MD5 and SHA-1, then
// 16, 24, 32 and 48 for SHA-224 to SHA-512; 0 without authentication.
std::size_t tagLength(AuthProtocol auth);

// The password stretch: the password repeated to 1 MiB and hashed (Ku).
inline constexpr std::size_t passwordStretch = 1048576;
// Shorter passwords are refused here, as agents refuse them.
inline constexpr std::size_t minPasswordLength = 8;

Result<crypto::Bytes> passwordToKey(AuthProtocol auth, std::string_view password);
// Ku localised by an engine ID: H(Ku || engineID || Ku).
Result<crypto::Bytes> localizeKey(AuthProtocol auth, ByteView masterKey, ByteView engineId);

struct User {
    std::string name;
    AuthProtocol auth = AuthProtocol::none;
    std::string authPassword;
    PrivProtocol priv = PrivProtocol::none;
    std::string privPassword;

    bool operator==(const User&) const = default;
};

// A user's keys localised for one engine.
struct LocalizedKeys {
    crypto::Bytes auth;
    crypto::Bytes priv;  // the whole localised key; each protocol takes its part
};

// A user's keys per engine ID: the 1 MiB stretch is paid once per password,
// localisation once per engine.
class KeyCache {
public:
    explicit KeyCache(User user) : user_(std::move(user)) {}
    const User& user() const { return user_; }
    Result<LocalizedKeys> keysFor(ByteView engineId);

private:
    User user_;
    crypto::Bytes authMaster_;
    crypto::Bytes privMaster_;
    std::map<std::string, LocalizedKeys> localized_;  // by engine ID's bytes
};

// The first tagLength(auth) bytes of the HMAC of the whole message, whose
// authentication parameters are zeros.
Result<crypto::Bytes> authenticationTag(AuthProtocol auth, ByteView authKey, ByteView message);

// The privacy parameters (the salt) are 8 bytes for both protocols.
inline constexpr std::size_t privParametersSize = 8;

struct Sealed {
    crypto::Bytes data;
    crypto::Bytes privParameters;
};

// Encrypts a scoped PDU for the engine's boots and time. AES takes the
// 64-bit salt whole; DES the engine's boots and the salt's low 32 bits.
Result<Sealed> encryptScopedPdu(PrivProtocol priv, ByteView privKey, std::int32_t boots, std::int32_t time,
                                std::uint64_t salt, ByteView scopedPdu);
// The plain text back; DES's padding stays on it (up to 7 bytes).
Result<crypto::Bytes> decryptScopedPdu(PrivProtocol priv, ByteView privKey, std::int32_t boots, std::int32_t time,
                                       ByteView privParameters, ByteView data);

}  // namespace snmp
