// The SNMPv3 message: what is sealed opens again for every protocol pair,
// every changed byte of a signed message is caught, and hostile envelopes
// are refused.
#include "switches/snmp_v3.hpp"

#include "crypto_vectors.hpp"

#include <gtest/gtest.h>

namespace {

using snmp::AuthProtocol;
using snmp::Bytes;
using snmp::PrivProtocol;

// Engine ID shared by every test here: it localises the keys, fills the USM header and the context
// engine ID, and is the default engine in Raw.
const Bytes engine = vectors::unhex("80001f88807c2b4d5e1a0f3c65");

// Localises one user's passwords for one engine through KeyCache. The privacy password is the auth
// password plus "-priv", so the two keys differ even for one password. If keysFor fails, the
// failure is recorded and localized keeps its default value.
struct Keys {
    AuthProtocol auth;
    PrivProtocol priv;
    snmp::LocalizedKeys localized;

    Keys(AuthProtocol a, PrivProtocol p, const Bytes& engineId = engine, std::string password = "crew-ro-pass")
        : auth(a), priv(p) {
        snmp::KeyCache cache({.name = "crew-ro", .auth = a, .authPassword = password, .priv = p,
                              .privPassword = password + "-priv"});
        auto k = cache.keysFor(engineId);
        EXPECT_TRUE(k.ok()) << (k ? "" : k.error().message);
        if (k) localized = *k;
    }
    // Bundles the protocols and localised keys with a salt. The fixed default salt makes two
    // encodings of the same message alike; pass another salt to vary them.
    snmp::SecurityKeys security(std::uint64_t salt = 0x0102030405060708) const {
        return {.auth = auth, .authKey = localized.auth, .priv = priv, .privKey = localized.priv, .salt = salt};
    }
};

// Builds a one-binding Response whose flags follow the keys' protocols, so the flags always agree
// with the keys that encodeV3 is later given.
snmp::V3Message response(const Keys& keys) {
    snmp::V3Message m;
    m.msgId = 4711;
    // For example, sha/none gives auth true and priv false, and none/none gives a plain message.
    m.flags = {.auth = keys.auth != AuthProtocol::none, .priv = keys.priv != PrivProtocol::none};
    m.security = {.engineId = engine, .boots = 3, .time = 123456, .userName = "crew-ro"};
    snmp::Pdu pdu = snmp::getRequest(99, {{1, 3, 6, 1, 2, 1, 1, 5, 0}});
    pdu.type = snmp::PduType::response;
    pdu.bindings[0].value = {.kind = snmp::Value::Kind::octets, .octets = "core-a"};
    m.scoped = {.contextEngineId = engine, .contextName = "vlan-20", .pdu = pdu};
    return m;
}

// Eleven pairs covering each auth protocol and both ciphers. Each pair with a privacy protocol
// also has an auth protocol, because privacy without authentication is refused (see
// RefusesHostileEnvelopes).
const std::pair<AuthProtocol, PrivProtocol> protocolPairs[] = {
    {AuthProtocol::none, PrivProtocol::none},  {AuthProtocol::md5, PrivProtocol::none},
    {AuthProtocol::sha, PrivProtocol::none},   {AuthProtocol::sha224, PrivProtocol::none},
    {AuthProtocol::sha, PrivProtocol::aes},    {AuthProtocol::sha256, PrivProtocol::aes},
    {AuthProtocol::sha384, PrivProtocol::aes}, {AuthProtocol::sha512, PrivProtocol::aes},
    {AuthProtocol::md5, PrivProtocol::des},    {AuthProtocol::sha, PrivProtocol::des},
    {AuthProtocol::sha512, PrivProtocol::des},
};

// Seals a message, reads its envelope without keys, then opens it with the same keys. The envelope
// already shows the digest and salt lengths and the engine's boots and time in clear.
TEST(SnmpV3Message, SealedMessagesOpenForEveryProtocolPair) {
    for (auto [auth, priv] : protocolPairs) {
        // Labels any failure with the enum values of the pair being run.
        SCOPED_TRACE(std::to_string(int(auth)) + "/" + std::to_string(int(priv)));
        Keys keys(auth, priv);
        auto sent = response(keys);
        auto bytes = snmp::encodeV3(sent, keys.security());
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        auto envelope = snmp::decodeV3Envelope(*bytes, sent.msgId);
        ASSERT_TRUE(envelope.ok()) << envelope.error().message;
        EXPECT_EQ(envelope->security.authParameters.size(), snmp::tagLength(auth));
        // The salt field holds 8 bytes for both DES and AES, and is empty without privacy.
        EXPECT_EQ(envelope->security.privParameters.size(), priv == PrivProtocol::none ? 0u : 8u);
        EXPECT_EQ(envelope->security.engineId, engine);
        EXPECT_EQ(envelope->security.boots, 3);
        EXPECT_EQ(envelope->security.time, 123456);
        auto opened = snmp::openV3(*bytes, *envelope, keys.security());
        ASSERT_EQ(opened.failure, snmp::OpenFailure::none) << opened.detail;
        EXPECT_EQ(opened.scoped.contextName, "vlan-20");
        EXPECT_EQ(opened.scoped.contextEngineId, engine);
        ASSERT_EQ(opened.scoped.pdu.bindings.size(), 1u);
        EXPECT_EQ(opened.scoped.pdu.bindings[0].value.octets, "core-a");
        // Privacy hides the PDU: the value is not in the bytes.
        std::string text(bytes->begin(), bytes->end());
        // Holds both ways: with no privacy the plain value must be found in the bytes, and with
        // privacy it must not be.
        EXPECT_EQ(text.find("core-a") == std::string::npos, priv != PrivProtocol::none);
    }
}

// Flips the low bit of each byte in turn. A change that the envelope decoder already refuses is
// skipped, since such a message is refused anyway. Any change that still decodes must then fail to
// open. The sha512/none pair covers a message that is signed but not encrypted.
TEST(SnmpV3Message, EveryChangedByteOfASignedMessageIsCaught) {
    for (auto [auth, priv] : {std::pair{AuthProtocol::sha, PrivProtocol::aes}, {AuthProtocol::md5, PrivProtocol::des},
                              {AuthProtocol::sha512, PrivProtocol::none}}) {
        Keys keys(auth, priv);
        auto sent = response(keys);
        Bytes bytes = *snmp::encodeV3(sent, keys.security());
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            Bytes changed = bytes;
            changed[at] ^= 0x01;
            auto envelope = snmp::decodeV3Envelope(changed, sent.msgId);
            if (!envelope) continue;
            auto opened = snmp::openV3(changed, *envelope, keys.security());
            EXPECT_NE(opened.failure, snmp::OpenFailure::none) << "byte " << at << " of " << bytes.size();
        }
    }
}

TEST(SnmpV3Message, AnotherKeyIsRefused) {
    Keys keys(AuthProtocol::sha, PrivProtocol::aes);
    auto sent = response(keys);
    Bytes bytes = *snmp::encodeV3(sent, keys.security());
    auto envelope = snmp::decodeV3Envelope(bytes, sent.msgId);
    ASSERT_TRUE(envelope.ok());

    // Another password localises to another auth key, so the digest no longer matches.
    Keys otherAuth(AuthProtocol::sha, PrivProtocol::aes, engine, "another-password");
    EXPECT_EQ(snmp::openV3(bytes, *envelope, otherAuth.security()).failure, snmp::OpenFailure::wrongDigest);

    // Right digest, wrong privacy key: the scoped PDU does not come out.
    auto wrongPriv = keys.security();
    // Keeps the right auth key so the digest check passes. The failure is undecryptable rather
    // than wrongDigest, so the digest is checked and passes before decryption is tried.
    wrongPriv.privKey = otherAuth.localized.priv;
    EXPECT_EQ(snmp::openV3(bytes, *envelope, wrongPriv).failure, snmp::OpenFailure::undecryptable);

    // The same key localised for another engine is another key.
    Keys otherEngine(AuthProtocol::sha, PrivProtocol::aes, vectors::unhex("80001f8880aabbccdd"));
    // Same passwords, but the engine ID differs, so the localised keys differ too.
    EXPECT_EQ(snmp::openV3(bytes, *envelope, otherEngine.security()).failure, snmp::OpenFailure::wrongDigest);

    // A digest checked with another protocol's length is refused as malformed.
    Keys sha256(AuthProtocol::sha256, PrivProtocol::aes);
    // The digest the message carries has the sha length. Checked as sha256, that length is wrong,
    // which is reported as malformed rather than as wrongDigest.
    EXPECT_EQ(snmp::openV3(bytes, *envelope, sha256.security()).failure, snmp::OpenFailure::malformed);

    // No keys: a signed message cannot be opened.
    EXPECT_NE(snmp::openV3(bytes, *envelope, {}).failure, snmp::OpenFailure::none);
}

// encodeV3 checks the flags against the keys before sealing, and also checks the user name length.
TEST(SnmpV3Message, EncodingRefusesFlagsThatDisagreeWithTheKeys) {
    Keys keys(AuthProtocol::sha, PrivProtocol::aes);
    auto m = response(keys);
    // The keys hold AES, but the priv flag is now clear.
    m.flags.priv = false;
    EXPECT_FALSE(snmp::encodeV3(m, keys.security()).ok());
    // Privacy without authentication, with no keys at all.
    m.flags = {.auth = false, .priv = true};
    EXPECT_FALSE(snmp::encodeV3(m, {}).ok());
    m = response(keys);
    // 33 bytes, one past the 32 that the hostile-envelope cases treat as the limit.
    m.security.userName = std::string(33, 'u');
    EXPECT_FALSE(snmp::encodeV3(m, keys.security()).ok());
}

// A v3 message from raw fields, so that each can be spoiled.
struct Raw {
    // The defaults form an unsigned v3 message that decodes with msgID 7; each hostile case
    // changes one field from here.
    std::int64_t version = 3;
    std::int64_t msgId = 7;
    // 483 is refused as msgMaxSize, so this default sits well above that floor.
    std::int64_t maxSize = 65507;
    // One flags byte, 0x00: neither authenticated nor encrypted.
    Bytes flags{0x00};
    // The decoder accepts 3 here; 2 is refused as the community-based model.
    std::int64_t model = 3;
    Bytes engineId = engine;
    std::int64_t boots = 1;
    std::int64_t time = 10;
    std::string user = "crew-ro";
    Bytes authParameters;
    Bytes privParameters;
    std::optional<Bytes> data;  // msgData TLV; a scoped Response by default
    Bytes securityTrailer;      // bytes after the USM sequence, inside its OCTET STRING
    Bytes trailer;              // bytes after the message

    // Builds inside out. First the USM sequence, which goes into an OCTET STRING. Then the header
    // sequence. The content is the version, the header, the security OCTET STRING and msgData, and
    // the outer sequence wraps that content. Because each TLV is built only once its body is
    // complete, every length is computed over the bytes that follow it.
    Bytes encode() const {
        using namespace snmp::ber;
        Bytes usm;
        putTlv(usm, octets, engineId);
        putInteger(usm, boots);
        putInteger(usm, time);
        putTlv(usm, octets, Bytes(user.begin(), user.end()));
        putTlv(usm, octets, authParameters);
        putTlv(usm, octets, privParameters);
        Bytes wrapped;
        putTlv(wrapped, sequence, usm);
        // Appended before the wrap, so the OCTET STRING's length counts these extra bytes while
        // the USM sequence's length does not.
        wrapped.insert(wrapped.end(), securityTrailer.begin(), securityTrailer.end());
        Bytes header;
        putInteger(header, msgId);
        putInteger(header, maxSize);
        putTlv(header, octets, flags);
        putInteger(header, model);
        Bytes content;
        putInteger(content, version);
        putTlv(content, sequence, header);
        putTlv(content, octets, wrapped);
        // An explicit data value replaces the whole msgData TLV. The default is a plain scoped
        // Response for the shared engine.
        Bytes scoped = data ? *data : snmp::encodeScopedPdu({.contextEngineId = engine, .pdu = {.type = snmp::PduType::response}});
        content.insert(content.end(), scoped.begin(), scoped.end());
        Bytes out;
        putTlv(out, sequence, content);
        // Outside the outer sequence's length, so the decoder sees bytes after a complete message.
        out.insert(out.end(), trailer.begin(), trailer.end());
        return out;
    }
};

TEST(SnmpV3Message, RefusesHostileEnvelopes) {
    // Baseline: the unspoiled message decodes, so each refusal below comes from its one change.
    ASSERT_TRUE(snmp::decodeV3Envelope(Raw{}.encode(), 7).ok());
    Raw signedOk;
    // Auth flag with 12 zero bytes of digest: the envelope decoder checks the digest's length, not
    // its value.
    signedOk.flags = {0x01};
    signedOk.authParameters = Bytes(12);
    ASSERT_TRUE(snmp::decodeV3Envelope(signedOk.encode(), 7).ok());

    // Applies one change to a default Raw and encodes it.
    auto with = [](auto change) {
        Raw raw;
        change(raw);
        return raw.encode();
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // A plain scoped Response with no context engine ID, used as msgData with bytes appended after
    // it.
    Bytes scoped = snmp::encodeScopedPdu({.pdu = {.type = snmp::PduType::response}});
    Bytes hugeLength = Raw{}.encode();
    hugeLength[1] = 0x84;  // the outer length now claims four more bytes of length
    // Each case is decoded expecting msgID 7. For example, "another msgID" sends 8 and is refused
    // only because it does not match.
    const Case cases[] = {
        {"another msgID", with([](Raw& r) { r.msgId = 8; })},
        {"negative msgID", with([](Raw& r) { r.msgId = -7; })},
        {"version 1", with([](Raw& r) { r.version = 1; })},
        {"msgMaxSize below 484", with([](Raw& r) { r.maxSize = 483; })},
        {"flags of two bytes", with([](Raw& r) { r.flags = {0x00, 0x00}; })},
        {"flags empty", with([](Raw& r) { r.flags = {}; })},
        {"privacy without authentication", with([](Raw& r) { r.flags = {0x02}; r.privParameters = Bytes(8); })},
        {"community-based security model", with([](Raw& r) { r.model = 2; })},
        {"engine ID of 0 bytes", with([](Raw& r) { r.engineId = {}; })},
        {"engine ID of 4 bytes", with([](Raw& r) { r.engineId = Bytes(4, 1); })},
        {"engine ID of 33 bytes", with([](Raw& r) { r.engineId = Bytes(33, 1); })},
        {"negative boots", with([](Raw& r) { r.boots = -1; })},
        {"time beyond 31 bits", with([](Raw& r) { r.time = 2147483648; })},
        {"user name of 33 bytes", with([](Raw& r) { r.user = std::string(33, 'u'); })},
        {"digest of 11 bytes", with([](Raw& r) { r.flags = {0x01}; r.authParameters = Bytes(11); })},
        {"digest of 20 bytes", with([](Raw& r) { r.flags = {0x01}; r.authParameters = Bytes(20); })},
        {"digest without the flag", with([](Raw& r) { r.authParameters = Bytes(12); })},
        {"salt of 7 bytes", with([](Raw& r) { r.flags = {0x03}; r.authParameters = Bytes(12); r.privParameters = Bytes(7); })},
        {"salt without the flag", with([](Raw& r) { r.privParameters = Bytes(8); })},
        {"encrypted flag, plain scoped PDU",
         with([](Raw& r) { r.flags = {0x03}; r.authParameters = Bytes(12); r.privParameters = Bytes(8); })},
        {"plain flag, encrypted bytes", with([&](Raw& r) { r.data = Bytes{0x04, 0x02, 0x12, 0x34}; })},
        {"bytes after the security parameters", with([](Raw& r) { r.securityTrailer = {0x05, 0x00}; })},
        {"bytes after the message", with([](Raw& r) { r.trailer = {0x00}; })},
        {"bytes after msgData", with([&](Raw& r) { r.data = scoped; r.data->push_back(0x05); r.data->push_back(0x00); })},
        {"length past the end", hugeLength},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(snmp::decodeV3Envelope(c.bytes, 7).ok()) << c.what;

    // Every strict prefix of a valid signed message is refused, from 0 bytes up to one byte short
    // of the whole.
    Bytes whole = signedOk.encode();
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_FALSE(snmp::decodeV3Envelope(std::span(whole).first(size), 7).ok()) << "cut at " << size;
}

// The second argument of decodeScopedPdu is how many trailing padding bytes may follow the scoped
// PDU.
TEST(SnmpV3Message, RefusesHostileScopedPdus) {
    auto scoped = [](const Bytes& engineId, std::string name) {
        return snmp::encodeScopedPdu({.contextEngineId = engineId, .contextName = std::move(name),
                                      .pdu = {.type = snmp::PduType::response}});
    };
    EXPECT_TRUE(snmp::decodeScopedPdu(scoped(engine, "vlan-1"), 0).ok());
    // A 33-byte context engine ID is refused.
    EXPECT_FALSE(snmp::decodeScopedPdu(scoped(Bytes(33, 1), ""), 0).ok());
    // A 33-byte context name is refused.
    EXPECT_FALSE(snmp::decodeScopedPdu(scoped(engine, std::string(33, 'c')), 0).ok());
    Bytes padded = scoped(engine, "");
    // Seven zero bytes after the PDU: accepted with an allowance of 7, refused with 0.
    padded.resize(padded.size() + 7);
    EXPECT_TRUE(snmp::decodeScopedPdu(padded, 7).ok());
    EXPECT_FALSE(snmp::decodeScopedPdu(padded, 0).ok());
    // An eighth byte goes one past the allowance of 7.
    padded.push_back(0);
    EXPECT_FALSE(snmp::decodeScopedPdu(padded, 7).ok());
}

// Agents on pysnmp pad with `block - size % block` zero bytes, so a scoped
// PDU that fills its last block gets a whole block more: that answer is the
// switch's own (its digest held), never a sign of a wrong privacy password.
TEST(SnmpV3Message, AWholeBlockOfPaddingIsTheAgents) {
    const Bytes bare = snmp::encodeScopedPdu({.contextEngineId = engine, .pdu = {.type = snmp::PduType::response}});
    const struct {
        PrivProtocol priv;
        std::size_t block;
    } ciphers[] = {{PrivProtocol::des, 8}, {PrivProtocol::aes, 16}};
    for (const auto& c : ciphers) {
        // The allowance is one whole block: 8 for DES and 16 for AES.
        const std::size_t allowed = snmp::scopedPduPaddingMax(c.priv);
        EXPECT_EQ(allowed, c.block);
        // Runs one past the allowance. For AES, 0 to 16 extra bytes decode and 17 is refused.
        for (std::size_t extra = 0; extra <= allowed + 1; ++extra) {
            Bytes padded = bare;
            padded.resize(bare.size() + extra);
            EXPECT_EQ(snmp::decodeScopedPdu(padded, allowed).ok(), extra <= allowed)
                << "block " << c.block << ", " << extra << " bytes of padding";
        }
    }
    // Without privacy there is no padding, so no trailing bytes are allowed.
    EXPECT_EQ(snmp::scopedPduPaddingMax(PrivProtocol::none), 0u);
}

}  // namespace
