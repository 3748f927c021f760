#include "common/ledger_origin.hpp"

#include "common/ascii.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace {

constexpr const char* notAnOrigin =
    "%s 的值 \"%s\" 不对：要 https://主机名 或 https://主机名:端口（例如 https://ledger.example.com），"
    "不带路径、结尾的斜杠、用户名、问号或井号";
constexpr const char* unreadableLine = "设置文件 %s 第 %d 行看不懂：要 名字 = 值，或以 # 开头的注释";

constexpr std::size_t maxHostLength = 253;
constexpr std::size_t maxLabelLength = 63;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Labels of letters, digits and inner hyphens between single dots. A name
// whose labels are all digits must be an IPv4 literal instead.
bool dnsName(std::string_view host) {
    if (host.empty() || host.size() > maxHostLength) return false;
    bool allDigits = true;
    std::size_t start = 0;
    while (true) {
        std::size_t end = std::min(host.find('.', start), host.size());
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > maxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!digit(c) && !(c >= 'a' && c <= 'z') && c != '-') return false;
        allDigits = allDigits && std::ranges::all_of(label, digit);
        if (end == host.size()) break;
        start = end + 1;
    }
    if (!allDigits) return true;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

bool ipv6Literal(std::string_view inside) {
    if (inside.empty() || !std::ranges::all_of(inside, [](char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; }))
        return false;  // no zone, nothing a URL would have to escape
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(inside), ec);
    return !ec;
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
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos || !ipv6Literal(authority.substr(1, close - 1))) return refused();
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refused();
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            hasPort = true;
            host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
        }
        if (!dnsName(host)) return refused();
    }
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
        auto end = std::min(text.find('\n'), text.size());
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        std::string_view key = equals == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, equals));
        if (key.empty()) return Error{fill(fill(unreadableLine, shown), std::to_string(number))};
        if (key != ledgerOriginKey) continue;
        auto checked = httpsOrigin(trimmed(line.substr(equals + 1)), std::string(shown) + " 里 " + std::string(key));
        if (!checked) return checked.error();
        origin = std::move(*checked);  // the last line wins, as in most such files
    }
    return origin;
}
