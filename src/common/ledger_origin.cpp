#include "common/ledger_origin.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

constexpr const char* notAnOrigin =
    "%s 的值 \"%s\" 不对：要 https://主机名 或 https://主机名:端口（例如 https://ledger.example.com），"
    "不带路径、结尾的斜杠、用户名、问号或井号";
constexpr const char* unreadableLine = "设置文件 %s 第 %d 行看不懂：要 名字 = 值，或以 # 开头的注释";
constexpr const char* unknownKey =
    "设置文件 %s 第 %d 行的名字不认识：只认 ledger-origin（小心全角空格、别的字符或写错的字母）";

constexpr std::size_t maxHostLength = 253;
constexpr std::size_t maxLabelLength = 63;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A label a browser reads as a number, which makes it read the whole host
// as an IPv4 address in any of its old forms ("0x7f.1", "1.0x1", "010.1"):
// all digits, or "0x" and hex digits.
bool numericLabel(std::string_view label) {
    if (std::ranges::all_of(label, digit)) return true;
    return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
           std::ranges::all_of(label.substr(2), [](char c) { return hexDigitValue(c) >= 0; });
}

// Four decimal numbers 0 to 255 without leading zeros (which a browser
// would read as octal), and not the "any address" 0.0.0.0.
bool plainDottedQuad(std::string_view host) {
    int parts = 0;
    while (true) {
        std::size_t end = std::min(host.find('.'), host.size());
        std::string_view part = host.substr(0, end);
        if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, digit) ||
            (part.size() > 1 && part.front() == '0'))
            return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (end == host.size()) break;
        host.remove_prefix(end + 1);
    }
    return parts == 4;
}

// Labels of letters, digits and inner hyphens between single dots, the
// last not a number (a browser would take the host for an address): a
// name, or else a plain IPv4 address.
bool usableHost(std::string_view host) {
    if (host.empty() || host.size() > maxHostLength) return false;
    std::size_t start = 0;
    std::string_view label;
    while (true) {
        std::size_t end = std::min(host.find('.', start), host.size());
        label = host.substr(start, end - start);
        if (label.empty() || label.size() > maxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!digit(c) && !(c >= 'a' && c <= 'z') && c != '-') return false;
        if (end == host.size()) break;
        start = end + 1;
    }
    if (!numericLabel(label)) return true;
    return plainDottedQuad(host) && host != "0.0.0.0";
}

// The port's number; 0 when it is not one.
unsigned port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, digit)) return 0;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value <= 65535 ? value : 0;
}

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<std::string> httpsOrigin(std::string_view text, std::string_view where) {
    auto refused = [&] { return Error{fill(fill(notAnOrigin, where), text)}; };
    constexpr std::string_view scheme = "https://";
    if (text.size() <= scheme.size() || !equalsIgnoringAsciiCase(text.substr(0, scheme.size()), scheme))
        return refused();
    std::string rest;
    for (char c : text.substr(scheme.size())) rest += asciiLower(c);
    std::string_view authority = rest;
    std::string_view host = authority, portText;
    bool hasPort = false;
    // No IPv6 literal: a browser's Content-Security-Policy cannot name one.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
        hasPort = true;
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    if (!usableHost(host)) return refused();
    if (!hasPort) return "https://" + std::string(host);
    unsigned number = port(portText);
    if (number == 0) return refused();
    return "https://" + std::string(host) + ":" + std::to_string(number);
}

std::string settingsFileText(std::string_view origin) {
    return "# 找线工具的设置：网页和这个网上记录同步\r\n" + std::string(ledgerOriginKey) + " = " +
           std::string(origin) + "\r\n";
}

Result<std::optional<std::string>> ledgerOriginOfSettings(std::string_view text, std::string_view shown) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) text.remove_prefix(bom.size());
    std::optional<std::string> origin;
    int number = 0;
    while (!text.empty()) {
        ++number;
        // A line ends at LF, CRLF or a lone CR (an old Mac editor's).
        auto end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = trimmed(text.substr(0, end));
        std::size_t next = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
        text.remove_prefix(std::min(next, text.size()));
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        std::string_view key = equals == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, equals));
        if (key.empty()) return Error{fill(fill(unreadableLine, shown), std::to_string(number))};
        // A key written otherwise is refused, not passed over: the page
        // would quietly sync with the built-in ledger instead. Letter case
        // aside, as Windows reads such files.
        if (!equalsIgnoringAsciiCase(key, ledgerOriginKey))
            return Error{fill(fill(unknownKey, shown), std::to_string(number))};
        auto checked = httpsOrigin(trimmed(line.substr(equals + 1)), std::string(shown) + " 里 " + std::string(key));
        if (!checked) return checked.error();
        origin = std::move(*checked);  // the last line wins, as in most such files
    }
    return origin;
}
