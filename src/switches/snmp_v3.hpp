// The SNMPv3 message (RFC 3412) with the user-based security model's
// parameters, around the PDU layer of snmp.hpp: encoded with its digest and
// encrypted scoped PDU, decoded in two steps: first the envelope, strictly
// and without trusting anything in it (so that the answering engine's ID
// picks the keys), then opened: digest checked, scoped PDU decrypted and
// decoded. Pure functions, any thread.
#pragma once

#include "switches/snmp.hpp"
#include "switches/usm.hpp"

#include <cstdint>
#include <string>

namespace snmp {

inline constexpr std::int64_t v3Version = 3;
inline constexpr std::int64_t usmSecurityModel = 3;
// SnmpEngineID is 5 to 32 bytes; user and context names at most 32.
inline constexpr std::size_t minEngineIdSize = 5;
inline constexpr std::size_t maxEngineIdSize = 32;
inline constexpr std::size_t maxUserNameSize = 32;
inline constexpr std::size_t maxContextNameSize = 32;
// The smallest msgMaxSize an engine may announce; what we announce.
inline constexpr std::int64_t minMaxSize = 484;
inline constexpr std::int32_t ourMaxSize = 65507;
inline constexpr std::int64_t maxInteger31 = 2147483647;

struct MessageFlags {
    bool auth = false;
    bool priv = false;
    bool reportable = false;
};

struct SecurityParameters {
    Bytes engineId;
    std::int32_t boots = 0;
    std::int32_t time = 0;
    std::string userName;
    Bytes authParameters;
    Bytes privParameters;
};

struct ScopedPdu {
    Bytes contextEngineId;
    std::string contextName;
    Pdu pdu;
};

struct V3Message {
    std::int32_t msgId = 0;
    std::int32_t maxSize = ourMaxSize;
    MessageFlags flags;
    SecurityParameters security;  // the parameters' digest and salt are filled in by encodeV3
    ScopedPdu scoped;
};

// What a message is signed and sealed with. Keys are the localised keys of
// the authoritative engine; the salt must not repeat under one key.
struct SecurityKeys {
    AuthProtocol auth = AuthProtocol::none;
    ByteView authKey;
    PrivProtocol priv = PrivProtocol::none;
    ByteView privKey;
    std::uint64_t salt = 0;
};

// The flags must match the keys: auth with an auth protocol, priv with a
// privacy protocol (and auth).
Result<Bytes> encodeV3(const V3Message& message, const SecurityKeys& keys);

// A v3 message as it arrived, before any check of its digest.
struct V3Envelope {
    std::int32_t msgId = 0;
    std::int32_t maxSize = 0;
    MessageFlags flags;
    SecurityParameters security;
    // Where msgAuthenticationParameters' bytes lie in the message.
    std::size_t authOffset = 0;
    // msgData: the encrypted bytes (priv), or the whole ScopedPDU TLV.
    ByteView data;
};

// The envelope of an answer to the message `msgId`: anything else, a length
// that does not fit, an engine ID not of 5 to 32 bytes, a user name over 32,
// a negative boots or time, security parameters of the wrong sizes for the
// flags, or bytes after the message, is refused. `bytes` must outlive the
// envelope's `data`.
Result<V3Envelope> decodeV3Envelope(ByteView bytes, std::int32_t msgId);

// Why a message could not be opened.
enum class OpenFailure { none, malformed, wrongDigest, undecryptable };

struct Opened {
    OpenFailure failure = OpenFailure::none;
    std::string detail;  // for tests and logs
    ScopedPdu scoped;
};

// Checks the digest (of the length the protocol gives, over the whole
// message with the digest's bytes zeroed) when the message carries one,
// decrypts its scoped PDU when it is encrypted, and decodes it. A message
// with a digest is opened only with an auth protocol, an encrypted one
// only with a privacy protocol. Never trusts a message whose digest fails.
Opened openV3(ByteView bytes, const V3Envelope& envelope, const SecurityKeys& keys);

// The most bytes an agent may add after a scoped PDU it encrypts with
// `priv`: one whole block of the cipher.
std::size_t scopedPduPaddingMax(PrivProtocol priv);

// The scoped PDU alone, strictly: `padding` extra bytes at most may follow
// it (DES pads to whole blocks).
Result<ScopedPdu> decodeScopedPdu(ByteView bytes, std::size_t padding);
Bytes encodeScopedPdu(const ScopedPdu& scoped);

}  // namespace snmp
