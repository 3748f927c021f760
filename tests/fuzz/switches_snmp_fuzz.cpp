// libFuzzer target for the SNMP decoders: any bytes, as a switch might send
// them. Whatever decodes as v2c must encode again and decode to the same
// bytes; the v3 envelope is decoded and opened (digest, decryption, scoped
// PDU) with fixed keys, and an unsigned scoped PDU that opens must encode
// back to its own bytes.
#include "switches/snmp.hpp"
#include "switches/snmp_v3.hpp"

#include <cstdlib>

namespace {

// The msgID the seeds answer.
constexpr std::int32_t fuzzMsgId = 7;

const snmp::LocalizedKeys& fuzzKeys() {
    static const snmp::LocalizedKeys keys = [] {
        snmp::KeyCache cache({.name = "crew-ro", .auth = snmp::AuthProtocol::sha, .authPassword = "crew-auth-pass",
                              .priv = snmp::PrivProtocol::aes, .privPassword = "crew-priv-pass"});
        auto k = cache.keysFor(std::vector<std::uint8_t>{0x80, 0x00, 0x1f, 0x88, 0x80});
        if (!k) std::abort();
        return *k;
    }();
    return keys;
}

void fuzzV3(std::span<const std::uint8_t> bytes) {
    (void)snmp::decodeScopedPdu(bytes, 7);
    auto envelope = snmp::decodeV3Envelope(bytes, fuzzMsgId);
    if (!envelope) return;
    const auto& keys = fuzzKeys();
    for (auto priv : {snmp::PrivProtocol::aes, snmp::PrivProtocol::des})
        (void)snmp::openV3(bytes, *envelope,
                           {.auth = snmp::AuthProtocol::sha, .authKey = keys.auth, .priv = priv, .privKey = keys.priv});
    auto plain = snmp::openV3(bytes, *envelope, {});
    if (plain.failure != snmp::OpenFailure::none) return;
    snmp::Bytes again = snmp::encodeScopedPdu(plain.scoped);
    if (!std::equal(again.begin(), again.end(), envelope->data.begin(), envelope->data.end())) {
        // BER allows longer forms than ours; only what we would write must round-trip.
        auto back = snmp::decodeScopedPdu(again, 0);
        if (!back || snmp::encodeScopedPdu(*back) != again) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)snmp::decodePdu(bytes);
    fuzzV3(bytes);
    auto pdu = snmp::decodeV2cResponse(bytes, "crew-ro");
    if (!pdu) return 0;
    snmp::Bytes once = snmp::encodeV2c("crew-ro", *pdu);
    auto again = snmp::decodeV2cResponse(once, "crew-ro");
    if (!again || snmp::encodeV2c("crew-ro", *again) != once) std::abort();
    return 0;
}
