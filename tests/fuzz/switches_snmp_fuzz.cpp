// libFuzzer target for the SNMP decoder: any bytes, as a switch might send
// them. Whatever decodes must encode again and decode to the same bytes.
#include "switches/snmp.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)snmp::decodePdu(bytes);
    auto pdu = snmp::decodeV2cResponse(bytes, "crew-ro");
    if (!pdu) return 0;
    snmp::Bytes once = snmp::encodeV2c("crew-ro", *pdu);
    auto again = snmp::decodeV2cResponse(once, "crew-ro");
    if (!again || snmp::encodeV2c("crew-ro", *again) != once) std::abort();
    return 0;
}
