/*
 * Converts camera addresses between dotted text and a 32-bit number, and applies the private-range
 * rule. parseAddress reads the text one octet at a time and shifts each octet into the low byte.
 * parsePrivateAddress chains parsing with isPrivateAddress and turns either failure into one error
 * that quotes the input.
 */
#include "address/address.hpp"

namespace {

constexpr const char* badAddress = "这个 IP 填错了，或者不属于内网（%s）";

}  // namespace

std::string addressText(Address a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
           std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

std::optional<Address> parseAddress(std::string_view text) {
    Address address = 0;
    int fields = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t begin = i;
        unsigned value = 0;
        // Reads up to four digits so that an overlong field shows up as digits > 3 below; value
        // therefore stays under 10000 and cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - begin < 4) {
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        std::size_t digits = i - begin;
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        if (digits > 1 && text[begin] == '0') return std::nullopt;  // leading zero
        address = (address << 8) | value;
        if (++fields == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

bool isPrivateAddress(Address a) {
    unsigned first = a >> 24, second = (a >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

Result<Address> parsePrivateAddress(std::string_view text) {
    auto address = parseAddress(text);
    if (!address || !isPrivateAddress(*address)) return Error{fill(badAddress, text)};
    return *address;
}
