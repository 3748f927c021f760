// A MAC address as the switch tables and the neighbour tables hold it, and
// its text ("aa:bb:cc:dd:ee:ff").
#pragma once

#include "common/ascii.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace switches {

using Mac = std::array<std::uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff", lower case.
inline std::string macText(const Mac& mac) {
    std::string text;
    for (auto byte : mac) {
        if (!text.empty()) text += ':';
        appendHexByte(text, byte);
    }
    return text;
}

// Six two-digit hex groups split by ':' or '-'; nothing otherwise.
inline std::optional<Mac> parseMac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        int high = hexDigitValue(text[i * 3]), low = hexDigitValue(text[i * 3 + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return mac;
}

// Six raw bytes (a table's value); nothing for any other length.
inline std::optional<Mac> macOfBytes(std::string_view bytes) {
    if (bytes.size() != 6) return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(bytes[i]);
    return mac;
}

}  // namespace switches
