// The SNMPv3 message with USM security parameters (see snmp_v3.hpp).
#include "switches/snmp_v3.hpp"

#include <algorithm>

namespace snmp {

namespace {

// The three msgFlags bits, OR'd into the single flags byte. With auth, priv and reportable all
// set, the byte is 0x07.
constexpr std::uint8_t authFlag = 0x01;
constexpr std::uint8_t privFlag = 0x02;
constexpr std::uint8_t reportableFlag = 0x04;

// Views a string's characters as bytes without copying them, so the view lasts only as long as
// `text`.
ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Lets decodeV3Envelope accept a digest whose length belongs to any auth protocol, since the keys
// are not yet chosen at that point. AuthProtocol::sha is not in the list, but its length of 12
// equals md5's, so the same sizes pass. openV3 later checks the exact length against the chosen
// protocol.
bool knownTagLength(std::size_t size) {
    for (auto auth : {AuthProtocol::md5, AuthProtocol::sha224, AuthProtocol::sha256, AuthProtocol::sha384,
                      AuthProtocol::sha512})
        if (tagLength(auth) == size) return true;
    return false;
}

}  // namespace

// The scoped PDU is a SEQUENCE holding the context engine ID, the context name and the encoded
// PDU, in that order. openV3 expects this order, and decryptScopedPdu yields these bytes after
// decryption.
Bytes encodeScopedPdu(const ScopedPdu& scoped) {
    Bytes content;
    ber::putTlv(content, ber::octets, scoped.contextEngineId);
    ber::putTlv(content, ber::octets, view(scoped.contextName));
    Bytes pdu = encodePdu(scoped.pdu);
    content.insert(content.end(), pdu.begin(), pdu.end());
    Bytes out;
    ber::putTlv(out, ber::sequence, content);
    return out;
}

// DES pads the scoped PDU to whole 8-byte blocks. AES-CFB needs no padding,
// but agents built on pysnmp (snmpsim among them) pad to whole blocks too,
// and both of pysnmp's ciphers add `block - size % block` bytes: a whole
// block when the PDU fills its last one. The digest has vouched for them.
std::size_t scopedPduPaddingMax(PrivProtocol priv) {
    // Padding is the most trailing bytes decodeScopedPdu tolerates after a decrypted scoped PDU.
    // For example, a 32-byte scoped PDU under AES from such an agent arrives with 16 extra bytes,
    // which is within the limit. The final return covers values outside the enumerators.
    switch (priv) {
    case PrivProtocol::des: return 8;
    case PrivProtocol::aes: return 16;
    case PrivProtocol::none: return 0;
    }
    return 0;
}

// Only the number of bytes after the SEQUENCE is checked; their values are not. `content` must
// hold exactly the two context fields and then one PDU, because decodePdu refuses anything that
// follows the PDU.
Result<ScopedPdu> decodeScopedPdu(ByteView bytes, std::size_t padding) {
    ByteView rest = bytes;
    ByteView content;
    if (auto s = ber::take(rest, ber::sequence, content); !s) return s.error();
    if (rest.size() > padding) return Error{"bytes after the scoped PDU"};
    ScopedPdu scoped;
    ByteView field;
    if (auto s = ber::take(content, ber::octets, field); !s) return s.error();
    if (field.size() > maxEngineIdSize) return Error{"context engine ID too long"};
    scoped.contextEngineId.assign(field.begin(), field.end());
    if (auto s = ber::take(content, ber::octets, field); !s) return s.error();
    if (field.size() > maxContextNameSize) return Error{"context name too long"};
    scoped.contextName.assign(field.begin(), field.end());
    auto pdu = decodePdu(content);
    if (!pdu) return pdu.error();
    scoped.pdu = std::move(*pdu);
    return scoped;
}

// The message is built from the inside out, then signed. The digest field is written as zeros of
// the tag's length, and the HMAC is taken over the finished message. The zeros are then
// overwritten in place, so no length changes after signing.
Result<Bytes> encodeV3(const V3Message& message, const SecurityKeys& keys) {
    const auto& flags = message.flags;
    // Each flag must agree with its key: auth is set exactly when an auth protocol is given, and
    // priv exactly when a privacy protocol is given.
    if (flags.auth != (keys.auth != AuthProtocol::none)) return Error{"auth flag and key disagree"};
    if (flags.priv != (keys.priv != PrivProtocol::none)) return Error{"priv flag and key disagree"};
    if (flags.priv && !flags.auth) return Error{"privacy without authentication"};
    const auto& security = message.security;
    if (security.engineId.size() > maxEngineIdSize) return Error{"engine ID too long"};
    if (security.userName.size() > maxUserNameSize) return Error{"user name too long"};
    // The encoder checks the same ranges decodeV3Envelope enforces, so a message this code sends
    // would pass its own decoder.
    if (message.msgId < 0 || message.maxSize < minMaxSize || security.boots < 0 || security.time < 0)
        return Error{"header field out of range"};

    Bytes data = encodeScopedPdu(message.scoped);
    Bytes privParameters;
    // With privacy, msgData becomes an OCTET STRING of the ciphertext. The salt-derived privacy
    // parameters then go into the USM field.
    if (flags.priv) {
        auto sealed = encryptScopedPdu(keys.priv, keys.privKey, security.boots, security.time, keys.salt, data);
        if (!sealed) return sealed.error();
        data.clear();
        ber::putTlv(data, ber::octets, sealed->data);
        privParameters = std::move(sealed->privParameters);
    }
    std::size_t tagSize = flags.auth ? tagLength(keys.auth) : 0;

    Bytes usm;
    ber::putTlv(usm, ber::octets, security.engineId);
    ber::putInteger(usm, security.boots);
    ber::putInteger(usm, security.time);
    ber::putTlv(usm, ber::octets, view(security.userName));
    // This is a placeholder of the final tag's length, so the offsets computed below still hold
    // once the real tag is copied in.
    ber::putTlv(usm, ber::octets, Bytes(tagSize, 0));
    Bytes privField;
    ber::putTlv(privField, ber::octets, privParameters);
    usm.insert(usm.end(), privField.begin(), privField.end());
    Bytes usmSequence;
    ber::putTlv(usmSequence, ber::sequence, usm);

    Bytes header;
    ber::putInteger(header, message.msgId);
    ber::putInteger(header, message.maxSize);
    std::uint8_t flagByte = static_cast<std::uint8_t>((flags.auth ? authFlag : 0) | (flags.priv ? privFlag : 0) |
                                                      (flags.reportable ? reportableFlag : 0));
    ber::putTlv(header, ber::octets, ByteView(&flagByte, 1));
    ber::putInteger(header, usmSecurityModel);

    Bytes content;
    ber::putInteger(content, v3Version);
    ber::putTlv(content, ber::sequence, header);
    ber::putTlv(content, ber::octets, usmSequence);
    content.insert(content.end(), data.begin(), data.end());
    Bytes out;
    ber::putTlv(out, ber::sequence, content);
    // The size is checked before signing, because copying in the tag does not change the length.
    if (out.size() > maxMessageSize) return Error{"message too large"};

    // The message ends with the digest's content, then the privacy TLV, then msgData, with nothing
    // between them. For example, with md5 (12 bytes), a 10-byte privacy TLV, 100 bytes of msgData
    // and a 200-byte message, the tag starts at 200 - 100 - 10 - 12 = 78.
    if (flags.auth) {
        // The digest field ends where the privacy field, the last of the
        // security parameters, and then msgData begin.
        std::size_t at = out.size() - data.size() - privField.size() - tagSize;
        auto tag = authenticationTag(keys.auth, keys.authKey, out);
        if (!tag) return tag.error();
        std::copy(tag->begin(), tag->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return out;
}

Result<V3Envelope> decodeV3Envelope(ByteView bytes, std::int32_t msgId) {
    if (bytes.size() > maxMessageSize) return Error{"message too large"};
    ByteView rest = bytes;
    ByteView content;
    if (auto s = ber::take(rest, ber::sequence, content); !s) return s.error();
    if (!rest.empty()) return Error{"bytes after the message"};
    std::int64_t number = 0;
    // Any version other than 3, including a v1 or v2c reply, is reported as "not a v3 message".
    if (auto s = ber::takeInteger(content, v3Version, v3Version, number); !s) return Error{"not a v3 message"};

    V3Envelope envelope;
    ByteView header;
    if (auto s = ber::take(content, ber::sequence, header); !s) return s.error();
    // An answer must carry the msgID of the request it answers. Any other msgID refuses the whole
    // message before its security parameters are read.
    if (auto s = ber::takeInteger(header, 0, maxInteger31, number); !s) return s.error();
    if (number != msgId) return Error{"another msgID"};
    envelope.msgId = static_cast<std::int32_t>(number);
    if (auto s = ber::takeInteger(header, minMaxSize, maxInteger31, number); !s) return s.error();
    envelope.maxSize = static_cast<std::int32_t>(number);
    ByteView flags;
    if (auto s = ber::take(header, ber::octets, flags); !s) return s.error();
    if (flags.size() != 1) return Error{"msgFlags not one byte"};
    envelope.flags = {.auth = (flags[0] & authFlag) != 0,
                      .priv = (flags[0] & privFlag) != 0,
                      .reportable = (flags[0] & reportableFlag) != 0};
    if (envelope.flags.priv && !envelope.flags.auth) return Error{"privacy without authentication"};
    // The security model is read over the full positive range and then must equal
    // usmSecurityModel. A different model gets its own error instead of a range error.
    if (auto s = ber::takeInteger(header, 1, maxInteger31, number); !s) return s.error();
    if (number != usmSecurityModel) return Error{"not the user-based security model"};
    if (!header.empty()) return Error{"bytes after the header"};

    ByteView wrapped;
    if (auto s = ber::take(content, ber::octets, wrapped); !s) return s.error();
    ByteView usm;
    // msgSecurityParameters is an OCTET STRING that must hold exactly one SEQUENCE.
    if (auto s = ber::take(wrapped, ber::sequence, usm); !s) return s.error();
    if (!wrapped.empty()) return Error{"bytes after the security parameters"};
    auto& security = envelope.security;
    ByteView field;
    if (auto s = ber::take(usm, ber::octets, field); !s) return s.error();
    if (field.size() < minEngineIdSize || field.size() > maxEngineIdSize) return Error{"engine ID of bad size"};
    security.engineId.assign(field.begin(), field.end());
    if (auto s = ber::takeInteger(usm, 0, maxInteger31, number); !s) return s.error();
    security.boots = static_cast<std::int32_t>(number);
    if (auto s = ber::takeInteger(usm, 0, maxInteger31, number); !s) return s.error();
    security.time = static_cast<std::int32_t>(number);
    if (auto s = ber::take(usm, ber::octets, field); !s) return s.error();
    if (field.size() > maxUserNameSize) return Error{"user name too long"};
    security.userName.assign(field.begin(), field.end());
    if (auto s = ber::take(usm, ber::octets, field); !s) return s.error();
    // With the auth flag, the field must have some protocol's tag length. Without it, the field
    // must be empty.
    if (envelope.flags.auth ? !knownTagLength(field.size()) : !field.empty())
        return Error{"authentication parameters of bad size"};
    security.authParameters.assign(field.begin(), field.end());
    // `field` is a subview of `bytes`, so this difference is the digest's position in the whole
    // message. openV3 zeroes the digest at this offset.
    envelope.authOffset = static_cast<std::size_t>(field.data() - bytes.data());
    if (auto s = ber::take(usm, ber::octets, field); !s) return s.error();
    if (field.size() != (envelope.flags.priv ? privParametersSize : 0))
        return Error{"privacy parameters of bad size"};
    security.privParameters.assign(field.begin(), field.end());
    if (!usm.empty()) return Error{"bytes after the privacy parameters"};

    // `before` is kept so that, for plaintext, envelope.data covers the whole ScopedPDU TLV, tag
    // and length included. Once takeAny leaves `content` empty, `before` spans exactly that TLV.
    ByteView before = content;
    std::uint8_t tag = 0;
    ByteView data;
    if (auto s = ber::takeAny(content, tag, data); !s) return s.error();
    if (!content.empty()) return Error{"bytes after msgData"};
    if (envelope.flags.priv) {
        if (tag != ber::octets) return Error{"encrypted msgData not an OCTET STRING"};
        // Only the ciphertext inside the OCTET STRING is kept; decryptScopedPdu takes it as is.
        envelope.data = data;
    } else {
        if (tag != ber::sequence) return Error{"msgData not a scoped PDU"};
        envelope.data = before;
    }
    return envelope;
}

// The digest is verified before anything is decrypted or decoded. A message that fails
// authentication is reported as wrongDigest and its contents are never read.
Opened openV3(ByteView bytes, const V3Envelope& envelope, const SecurityKeys& keys) {
    // Each refusal returns an empty scoped PDU together with a failure kind and a detail string.
    auto refuse = [](OpenFailure failure, std::string detail) {
        return Opened{.failure = failure, .detail = std::move(detail)};
    };
    const auto& security = envelope.security;
    if (envelope.flags.auth) {
        if (keys.auth == AuthProtocol::none) return refuse(OpenFailure::malformed, "a digest but no auth protocol");
        std::size_t size = tagLength(keys.auth);
        if (security.authParameters.size() != size) return refuse(OpenFailure::malformed, "digest of the wrong length");
        // authOffset comes from decodeV3Envelope for these same bytes. The bounds check keeps the
        // zeroing inside the copy if an envelope from other bytes is passed in.
        if (envelope.authOffset + size > bytes.size()) return refuse(OpenFailure::malformed, "digest outside the message");
        // `bytes` is a read-only view, so the digest is zeroed in a copy. The HMAC is then
        // computed over that copy, as the sender computed it.
        Bytes zeroed(bytes.begin(), bytes.end());
        std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(envelope.authOffset), size, 0);
        auto tag = authenticationTag(keys.auth, keys.authKey, zeroed);
        if (!tag) return refuse(OpenFailure::malformed, tag.error().message);
        if (!crypto::sameBytes(*tag, security.authParameters)) return refuse(OpenFailure::wrongDigest, "wrong digest");
    }
    if (envelope.flags.priv) {
        if (keys.priv == PrivProtocol::none) return refuse(OpenFailure::malformed, "encrypted but no priv protocol");
        auto plain = decryptScopedPdu(keys.priv, keys.privKey, security.boots, security.time, security.privParameters,
                                      envelope.data);
        // Failures both in decrypting and in decoding the decrypted bytes count as undecryptable.
        // Bytes that fail to decrypt or decode mostly point to a wrong privacy key, since the
        // digest has already passed.
        if (!plain) return refuse(OpenFailure::undecryptable, plain.error().message);
        auto scoped = decodeScopedPdu(*plain, scopedPduPaddingMax(keys.priv));
        if (!scoped) return refuse(OpenFailure::undecryptable, scoped.error().message);
        return Opened{.scoped = std::move(*scoped)};
    }
    // Plaintext is decoded with no padding allowed, so any byte after the scoped PDU refuses the
    // message.
    auto scoped = decodeScopedPdu(envelope.data, 0);
    if (!scoped) return refuse(OpenFailure::malformed, scoped.error().message);
    return Opened{.scoped = std::move(*scoped)};
}

}  // namespace snmp
