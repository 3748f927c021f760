// Camera addresses: an IPv4 address as one number, its one canonical text,
// and the private-range rule every address the tool touches must pass.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 address as one 32-bit number, first octet highest.
using Address = std::uint32_t;

// The canonical dotted-quad text of an address.
std::string addressText(Address address);

// Parses a plain canonical IPv4 dotted quad (no leading zeros, no spaces,
// nothing else); nothing when the text is not one.
std::optional<Address> parseAddress(std::string_view text);

// Whether the address lies inside 10/8, 172.16/12 or 192.168/16.
bool isPrivateAddress(Address address);

// The address, when the text is a plain IPv4 address inside a private
// range; otherwise the error naming the text as received.
Result<Address> parsePrivateAddress(std::string_view text);
