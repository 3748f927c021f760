// Published test vectors for SNMPv3's cryptography, shared by the unit
// tests (libcrypto) and the check program the Windows build carries (CNG
// under wine), so both back ends answer the same table. Hex text.
#pragma once

#include "crypto/crypto.hpp"
#include "switches/usm.hpp"

#include <string>
#include <string_view>

namespace vectors {

inline crypto::Bytes unhex(std::string_view text) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

inline crypto::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Digests of "abc" (FIPS 180 and RFC 1321 examples).
struct DigestCase {
    crypto::Hash hash;
    const char* expected;
};
inline const DigestCase digestCases[] = {
    {crypto::Hash::md5, "900150983cd24fb0d6963f7d28e17f72"},
    {crypto::Hash::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {crypto::Hash::sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {crypto::Hash::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {crypto::Hash::sha384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {crypto::Hash::sha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f"},
};

// HMAC: RFC 2202 and RFC 4231 test case 2 ("Jefe") and a key longer than
// the hash's block (RFC 4231 test case 6, and RFC 2202's case 6 for MD5 and
// SHA-1 in the same form).
struct HmacCase {
    crypto::Hash hash;
    bool longKey;
    const char* expected;
};
inline constexpr std::string_view jefeData = "what do ya want for nothing?";
inline constexpr std::string_view longKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
inline constexpr std::size_t longKeySize = 131;  // bytes of 0xaa
inline const HmacCase hmacCases[] = {
    {crypto::Hash::md5, false, "750c783e6ab0b503eaa86e310a5db738"},
    {crypto::Hash::sha1, false, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {crypto::Hash::sha224, false, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {crypto::Hash::sha256, false, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {crypto::Hash::sha384, false,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {crypto::Hash::sha512, false,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b63"
     "6e070a38bce737"},
    {crypto::Hash::md5, true, "bfecaf4efff90a3a668f3922fec3762d"},
    {crypto::Hash::sha1, true, "90d0dace1c1bdc957339307803160335bde6df2b"},
    {crypto::Hash::sha224, true, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {crypto::Hash::sha256, true, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {crypto::Hash::sha384, true,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {crypto::Hash::sha512, true,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b"
     "915a985d786598"},
};

// AES-128 CFB128: NIST SP 800-38A F.3.13, whole, and cut inside a block
// (which SNMP's scoped PDUs always are).
struct CipherCase {
    const char* what;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};
inline const CipherCase aesCfbCases[] = {
    {"SP 800-38A F.3.13", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b1"
     "7ad2b417be66c3710",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0"
     "eeac4c66f9ff7f2e6"},
    {"cut after 21 bytes", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e", "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0"},
    {"one byte", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", "6b", "3b"},
};

// DES-CBC: FIPS 81's CBC example ("Now is the time for all ").
inline const CipherCase desCbcCases[] = {
    {"FIPS 81 CBC", "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
};

// Password to key and localisation: RFC 3414 A.3.1 (MD5) and A.3.2 (SHA-1),
// password "maplesyrup", engine ID 00...02; the SHA-2 protocols of RFC 7860
// with the same inputs; and a second password and engine ID for each. RFC
// 7860 gives no sample results: its rows were computed with Python's own
// hash modules (not OpenSSL's).
struct KeyCase {
    const char* password;
    const char* engineId;
    const char* masterKey;  // Ku
    const char* localized;  // Kul
};
inline constexpr const char* rfcEngineId = "000000000000000000000002";
inline constexpr const char* crewEngineId = "80001f88807c2b4d5e1a0f3c6500000000";

struct KeyTable {
    snmp::AuthProtocol auth;
    const char* name;
    KeyCase cases[2];
};
inline const KeyTable keyTables[] = {
    {snmp::AuthProtocol::md5,
     "md5",
     {{"maplesyrup", rfcEngineId, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {"crew-ro-auth#2026", crewEngineId, "15121e65ee0cb10057240f6ce1295cb3", "82160d77f5c908d7721a6c28f3543e6f"}}},
    {snmp::AuthProtocol::sha,
     "sha",
     {{"maplesyrup", rfcEngineId, "9fb5cc0381497b3793528939ff788d5d79145211",
       "6695febc9288e36282235fc7151f128497b38f3f"},
      {"crew-ro-auth#2026", crewEngineId, "be43f13370d43a8eadacdebd85cfe4c9ee7e09fa",
       "45824e6875e60bc9057399ba064db5edc526f63c"}}},
    {snmp::AuthProtocol::sha224,
     "sha224",
     {{"maplesyrup", rfcEngineId, "282a5867ee9aac639ad59df9572c7d3ac0fbc13a905b6df07dbbf00b",
       "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674"},
      {"crew-ro-auth#2026", crewEngineId, "95d7a961c48791dfc7d45a36c90d123b6be086e040e9cbf6ceeb79cc",
       "af657ce38974a45648ea50f304c169883febeb9bf3a9a2bea1a89c40"}}},
    {snmp::AuthProtocol::sha256,
     "sha256",
     {{"maplesyrup", rfcEngineId, "ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac",
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
      {"crew-ro-auth#2026", crewEngineId, "ebcdf0cba3bd8d76e38d9e9077125fe7835a26e775a14c2fc62e9098e236fbe4",
       "4a40aff24efc1dac9dc1905dd940715c2f267a66dabb7a64b8d9e7913b1c056a"}}},
    {snmp::AuthProtocol::sha384,
     "sha384",
     {{"maplesyrup", rfcEngineId,
       "e06eccdf2c68a06ed034723c9c26e0db3b669e1e2efed49150b55377a2e98f383c86fb836857444654b287c93f51ff64",
       "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633d2ccba78"},
      {"crew-ro-auth#2026", crewEngineId,
       "61a77d26e006d4a3fb93b6b00e16205f4ba4c53634ee91e0734d87a743f6344f57ee77e3501cd1f8174dc2b44f7ed522",
       "b1e11bd90de50eee70834f711edc3c60d9597d28bc776d151ae5ef092be18da7df0755934a5f3ba17b4d879a92275297"}}},
    {snmp::AuthProtocol::sha512,
     "sha512",
     {{"maplesyrup", rfcEngineId,
       "7e4396de5aadc77be853819b98c9406265b3a9c37cc3176569847a4e4f6fba63dd3a73d04924d31a63f95a601f9385af6be4ed1b37f8"
       "7d040f7c6ed6f8d38a91",
       "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd544047c9021e4229ce27"
       "e4c0a69250adfcffbb0b"},
      {"crew-ro-auth#2026", crewEngineId,
       "f98c9f4c7d66f6006528866a02f7b5800655f66843bc7589b7e4bc36b129345624884756a7a1cb859eaff65bb7d0ce0805d7d35c01ba"
       "ffd425a51f85950ac119",
       "c5d493df2ded6383be697792acd5b6850be5343aa9cee71fe7142d41ee8918b304ffaea1c242c4e5082685b6022fa7ab73feaba01aea"
       "17c6c7ec2c52e736c271"}}},
};

}  // namespace vectors

namespace vectors {

inline std::string hex(const crypto::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 0xF]};
    return out;
}

enum class Outcome { pass, fail, unavailable };

inline std::string hashName(crypto::Hash hash) {
    const char* names[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    return names[static_cast<int>(hash)];
}

// Runs every table above through the platform's back end and the key
// functions; report(name, outcome, detail) hears each check. A check whose
// hash or cipher the system does not provide is `unavailable`, with the
// crew's message that the system gives for it.
template <class Report>
void runAll(Report&& report) {
    auto check = [&](const std::string& name, const Result<crypto::Bytes>& got, std::string_view expected,
                     bool provided) {
        if (!provided)
            return report(name, Outcome::unavailable, got ? "answered though unavailable" : got.error().message);
        if (!got) return report(name, Outcome::fail, "error: " + got.error().message);
        std::string text = hex(*got);
        bool same = text == expected;
        report(name, same ? Outcome::pass : Outcome::fail,
               same ? std::string{} : "got " + text + ", expected " + std::string(expected));
    };
    for (const auto& c : digestCases)
        check("digest " + hashName(c.hash), crypto::digest(c.hash, bytes("abc")), c.expected,
              crypto::available(c.hash));
    for (const auto& c : hmacCases) {
        crypto::Bytes key = c.longKey ? crypto::Bytes(longKeySize, 0xaa) : bytes("Jefe");
        check("hmac " + hashName(c.hash) + (c.longKey ? " long key" : ""), crypto::hmac(c.hash, key, bytes(c.longKey ? longKeyData : jefeData)),
              c.expected, crypto::available(c.hash));
    }
    for (auto direction : {crypto::Direction::encrypt, crypto::Direction::decrypt}) {
        bool encrypt = direction == crypto::Direction::encrypt;
        std::string way = encrypt ? " encrypt" : " decrypt";
        for (const auto& c : aesCfbCases)
            check(std::string("aes-cfb ") + c.what + way,
                  crypto::aes128Cfb(direction, unhex(c.key), unhex(c.iv), unhex(encrypt ? c.plain : c.cipher)),
                  encrypt ? c.cipher : c.plain, true);
        for (const auto& c : desCbcCases)
            check(std::string("des-cbc ") + c.what + way,
                  crypto::desCbc(direction, unhex(c.key), unhex(c.iv), unhex(encrypt ? c.plain : c.cipher)),
                  encrypt ? c.cipher : c.plain, crypto::desAvailable());
    }
    for (const auto& table : keyTables) {
        bool provided = crypto::available(snmp::hashOf(table.auth));
        for (const auto& c : table.cases) {
            std::string name = std::string("key ") + table.name + " " + c.password;
            auto master = snmp::passwordToKey(table.auth, c.password);
            check(name + " Ku", master, c.masterKey, provided);
            if (master)
                check(name + " Kul", snmp::localizeKey(table.auth, *master, unhex(c.engineId)), c.localized, provided);
        }
    }
}

}  // namespace vectors
