// The scan plan a session is started with, the one test of a valid camera
// address, and the expansion of a plan into its ordered target list.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Writer;
struct Value;
}  // namespace json

struct Config {
    std::string mode;                               // "range" or "list"
    std::string start;                              // range mode
    std::string end;                                // range mode
    std::optional<std::vector<std::string>> ips;    // list mode; absent when not sent
    std::string method;                             // "icmp" or "tcp"
    std::int64_t port = 0;                          // for "tcp"
};

// The plan as JSON; `ips` is left out when absent or empty.
void writeJson(json::Writer& w, const Config& plan);
// Strict reading of a request body's plan (unknown members refused).
bool readJson(const json::Value& v, Config& plan);

inline constexpr std::size_t maxTargets = 512;

// An IPv4 address as one 32-bit number, first octet highest.
using Address = std::uint32_t;

// The canonical dotted-quad text of an address.
std::string addressText(Address address);

// Parses a plain canonical IPv4 dotted quad (no leading zeros, no spaces,
// nothing else); nothing when the text is not one.
std::optional<Address> parseAddress(std::string_view text);

// The address, when the text is a plain IPv4 address inside 10/8,
// 172.16/12 or 192.168/16; otherwise the error naming the text as received.
Result<Address> isPrivate(std::string_view text);

// Checks a plan and expands it into 1 to 512 canonical address texts in
// ascending order, or refuses it with one user-facing message.
Result<std::vector<std::string>> targets(const Config& plan);
