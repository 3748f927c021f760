// The user-based security model's keys, tags and privacy (see usm.hpp).
#include "switches/usm.hpp"

#include <algorithm>

namespace snmp {

namespace {

// Writes the value most significant byte first; for example, 0x01020304 becomes 01 02 03 04.
void putUint32(crypto::Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// AuthProtocol::sha and every other value not listed, none included, fall to the default and map
// to SHA-1.
crypto::Hash hashOf(AuthProtocol auth) {
    switch (auth) {
    case AuthProtocol::md5: return crypto::Hash::md5;
    case AuthProtocol::sha224: return crypto::Hash::sha224;
    case AuthProtocol::sha256: return crypto::Hash::sha256;
    case AuthProtocol::sha384: return crypto::Hash::sha384;
    case AuthProtocol::sha512: return crypto::Hash::sha512;
    default: return crypto::Hash::sha1;
    }
}

// This is the digest length carried in a message, a truncation of the full HMAC. The return after
// the switch covers values outside the enumerators.
std::size_t tagLength(AuthProtocol auth) {
    switch (auth) {
    case AuthProtocol::none: return 0;
    case AuthProtocol::md5:
    case AuthProtocol::sha: return 12;
    case AuthProtocol::sha224: return 16;
    case AuthProtocol::sha256: return 24;
    case AuthProtocol::sha384: return 32;
    case AuthProtocol::sha512: return 48;
    }
    return 0;
}

// The password is repeated cyclically to fill passwordStretch bytes, then hashed once. For
// example, with "abcdefgh", byte 9 is password[9 % 8] = 'b'. Short passwords are refused first,
// which also keeps the modulus from dividing by zero.
Result<crypto::Bytes> passwordToKey(AuthProtocol auth, std::string_view password) {
    if (password.size() < minPasswordLength) return Error{"SNMPv3 密码太短：至少 8 个字符。"};
    crypto::Bytes stretched(passwordStretch);
    for (std::size_t i = 0; i < stretched.size(); ++i)
        stretched[i] = static_cast<std::uint8_t>(password[i % password.size()]);
    return crypto::digest(hashOf(auth), stretched);
}

// The localised key is H(master || engineId || master), so each engine gets its own key from one
// password.
Result<crypto::Bytes> localizeKey(AuthProtocol auth, ByteView masterKey, ByteView engineId) {
    crypto::Bytes joined(masterKey.begin(), masterKey.end());
    joined.insert(joined.end(), engineId.begin(), engineId.end());
    joined.insert(joined.end(), masterKey.begin(), masterKey.end());
    return crypto::digest(hashOf(auth), joined);
}

// Keys are cached per engine ID, compared as raw bytes in a string. Each master key is stretched
// once and reused; an empty master means it has not been computed yet. A key whose step fails is
// never cached, so the next call retries it. A cache hit returns a copy of the stored keys.
Result<LocalizedKeys> KeyCache::keysFor(ByteView engineId) {
    std::string id(engineId.begin(), engineId.end());
    if (auto known = localized_.find(id); known != localized_.end()) return known->second;
    LocalizedKeys keys;
    if (user_.auth != AuthProtocol::none) {
        if (authMaster_.empty()) {
            auto master = passwordToKey(user_.auth, user_.authPassword);
            if (!master) return master.error();
            authMaster_ = std::move(*master);
        }
        auto key = localizeKey(user_.auth, authMaster_, engineId);
        if (!key) return key.error();
        keys.auth = std::move(*key);
    }
    if (user_.priv != PrivProtocol::none) {
        // The privacy key is stretched and localised with the authentication hash.
        if (privMaster_.empty()) {
            auto master = passwordToKey(user_.auth, user_.privPassword);
            if (!master) return master.error();
            privMaster_ = std::move(*master);
        }
        auto key = localizeKey(user_.auth, privMaster_, engineId);
        if (!key) return key.error();
        keys.priv = std::move(*key);
    }
    localized_.emplace(std::move(id), keys);
    return keys;
}

// The HMAC is truncated to the protocol's tag length. An error from crypto::hmac passes through
// unchanged.
Result<crypto::Bytes> authenticationTag(AuthProtocol auth, ByteView authKey, ByteView message) {
    auto mac = crypto::hmac(hashOf(auth), authKey, message);
    if (mac) mac->resize(tagLength(auth));
    return mac;
}

namespace {

// DES: the key is the localised key's first 8 bytes, the pre-IV the next 8.
Status desParts(ByteView privKey, ByteView& key, ByteView& preIv) {
    if (privKey.size() < crypto::desKeySize + crypto::desBlockSize) return Error{"privacy key too short for DES"};
    key = privKey.first(crypto::desKeySize);
    preIv = privKey.subspan(crypto::desKeySize, crypto::desBlockSize);
    return {};
}

// The IV is 4 bytes of boots, then 4 bytes of time, both big-endian, then the salt. With the
// 8-byte privacy parameters, that makes 16 bytes.
crypto::Bytes aesIv(std::int32_t boots, std::int32_t time, ByteView salt) {
    crypto::Bytes iv;
    putUint32(iv, static_cast<std::uint32_t>(boots));
    putUint32(iv, static_cast<std::uint32_t>(time));
    iv.insert(iv.end(), salt.begin(), salt.end());
    return iv;
}

}  // namespace

// For AES, the privacy parameters are the 64-bit salt big-endian, and only the key's first
// aesKeySize bytes are used. For DES, the parameters are boots followed by the salt's low 32 bits.
Result<Sealed> encryptScopedPdu(PrivProtocol priv, ByteView privKey, std::int32_t boots, std::int32_t time,
                                std::uint64_t salt, ByteView scopedPdu) {
    Sealed sealed;
    if (priv == PrivProtocol::aes) {
        if (privKey.size() < crypto::aesKeySize) return Error{"privacy key too short for AES"};
        putUint32(sealed.privParameters, static_cast<std::uint32_t>(salt >> 32));
        putUint32(sealed.privParameters, static_cast<std::uint32_t>(salt));
        auto data = crypto::aes128Cfb(crypto::Direction::encrypt, privKey.first(crypto::aesKeySize),
                                      aesIv(boots, time, sealed.privParameters), scopedPdu);
        if (!data) return data.error();
        sealed.data = std::move(*data);
        return sealed;
    }
    if (priv == PrivProtocol::des) {
        ByteView key, preIv;
        if (auto s = desParts(privKey, key, preIv); !s) return s.error();
        putUint32(sealed.privParameters, static_cast<std::uint32_t>(boots));
        putUint32(sealed.privParameters, static_cast<std::uint32_t>(salt));
        crypto::Bytes iv(crypto::desBlockSize);
        // The DES IV is the pre-IV XOR'd byte by byte with the 8-byte privacy parameters.
        // decryptScopedPdu rebuilds it the same way from the received parameters.
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = preIv[i] ^ sealed.privParameters[i];
        crypto::Bytes padded(scopedPdu.begin(), scopedPdu.end());
        // The plaintext is rounded up with zero bytes to whole blocks: 13 bytes become 16, while
        // 16 stays 16. This adds at most 7 bytes, within scopedPduPaddingMax.
        padded.resize((padded.size() + crypto::desBlockSize - 1) / crypto::desBlockSize * crypto::desBlockSize);
        auto data = crypto::desCbc(crypto::Direction::encrypt, key, iv, padded);
        if (!data) return data.error();
        sealed.data = std::move(*data);
        return sealed;
    }
    return Error{"no privacy protocol"};
}

// The parameters' size is checked before either cipher runs. AES-CFB accepts data of any length.
// DES-CBC accepts only one or more whole blocks.
Result<crypto::Bytes> decryptScopedPdu(PrivProtocol priv, ByteView privKey, std::int32_t boots, std::int32_t time,
                                       ByteView privParameters, ByteView data) {
    if (privParameters.size() != privParametersSize) return Error{"privacy parameters not 8 bytes"};
    if (priv == PrivProtocol::aes) {
        if (privKey.size() < crypto::aesKeySize) return Error{"privacy key too short for AES"};
        return crypto::aes128Cfb(crypto::Direction::decrypt, privKey.first(crypto::aesKeySize),
                                 aesIv(boots, time, privParameters), data);
    }
    if (priv == PrivProtocol::des) {
        ByteView key, preIv;
        if (auto s = desParts(privKey, key, preIv); !s) return s.error();
        if (data.empty() || data.size() % crypto::desBlockSize) return Error{"DES data not whole blocks"};
        crypto::Bytes iv(crypto::desBlockSize);
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = preIv[i] ^ privParameters[i];
        return crypto::desCbc(crypto::Direction::decrypt, key, iv, data);
    }
    return Error{"no privacy protocol"};
}

}  // namespace snmp
