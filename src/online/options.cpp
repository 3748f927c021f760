/*
 * Parses the online program's arguments into OnlineOptions. A leading "account NAME" or "copy"
 * picks the command and its option table, and everything else is the serve command. The remaining
 * words go through the common parseOptions, and then each value is checked and copied, so the
 * first failure returns a bad outcome with its complaint. onlineUsage prints the serve table and
 * then two fixed lines for the other commands.
 */
#include "online/options.hpp"

#include "common/ledger_origin.hpp"
#include "common/options.hpp"
#include "online/store/store.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

namespace {

// The three tables share this one spec, so -db reads and shows the same under every command.
constexpr OptionSpec dbOption{.name = "db", .isSwitch = false,
                               .help = "账号和网上记录的数据库：文件，或 PostgreSQL 的 postgresql:// 地址",
                               .valueName = "FILE|URI"};
constexpr OptionSpec serveSpecs[] = {
    {.name = "listen", .isSwitch = false, .help = "监听的地址和端口", .valueName = "ADDR:PORT"},
    dbOption,
    {.name = "downloads", .isSwitch = false, .help = "放下载包的文件夹", .valueName = "DIR"},
    {.name = "behind-proxy", .isSwitch = true, .help = "在反向代理后面：客户地址取 X-Forwarded-For（只信本机来的）"},
    {.name = "proxy", .isSwitch = false, .help = "反向代理不在本机时它的地址（也信它给的 X-Forwarded-For）", .valueName = "ADDR"},
    {.name = "origin", .isSwitch = false,
     .help = "网站对外的地址，例如 https://ledger.example.com：下载的 Windows 包直接和它同步", .valueName = "URL"},
};
constexpr OptionSpec accountSpecs[] = {dbOption};
constexpr OptionSpec copySpecs[] = {
    dbOption,
    {.name = "to", .isSwitch = false, .help = "复制到的 PostgreSQL（postgresql:// 地址，里面还没有账号）", .valueName = "URI"},
};

// "ADDR:PORT", the address an IPv4 or a bracketed IPv6 literal.
std::optional<std::pair<std::string, unsigned short>> listenAddress(std::string_view text) {
    // The last colon splits host from port, so colons inside a bracketed IPv6 literal stay in the
    // host: "[::1]:8080" gives host "[::1]" and digits "8080".
    auto colon = text.rfind(':');
    // A colon at 0 means an empty host, so host.front() below always has a character to read.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
    if (host.front() == '[') {
        // Fewer than three characters leaves no address between the brackets: "[]" is refused.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must be read to their end and land in 1..65535. "8080x" stops at the x and is
    // refused, and so are "", "0" and "70000".
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    return std::pair{std::string(host), static_cast<unsigned short>(port)};
}

}  // namespace

ParsedOnlineCommandLine parseOnlineCommandLine(const std::vector<std::string>& args) {
    ParsedOnlineCommandLine result;
    // Marks the shared result bad and returns a copy of it, so each check can return at once.
    auto bad = [&](std::string complaint) {
        result.outcome = ParsedOnlineCommandLine::Outcome::bad;
        result.complaint = std::move(complaint);
        return result;
    };
    // The NAME must follow directly and must not look like an option, so "account -db x" is
    // refused.
    const bool account = !args.empty() && args[0] == "account";
    if (account) {
        if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return bad("account needs a NAME");
        result.options.command = OnlineOptions::Command::account;
        result.options.accountName = args[1];
    }
    const bool copy = !args.empty() && args[0] == "copy";
    if (copy) result.options.command = OnlineOptions::Command::copy;
    // Drops the command words: two for account, one for copy, none for serving.
    std::vector<std::string> rest(args.begin() + (account ? 2 : copy ? 1 : 0), args.end());
    ParsedOptions parsed = account ? parseOptions(rest, accountSpecs)
                           : copy  ? parseOptions(rest, copySpecs)
                                   : parseOptions(rest, serveSpecs);
    if (parsed.outcome == ParsedOptions::Outcome::help) {
        result.outcome = ParsedOnlineCommandLine::Outcome::help;
        return result;
    }
    if (parsed.outcome == ParsedOptions::Outcome::bad) return bad(parsed.complaint);
    // None of the tables takes positional arguments, so any left over is an error.
    if (!parsed.rest.empty()) return bad("unexpected argument: " + parsed.rest[0]);
    OnlineOptions& o = result.options;
    if (auto v = parsed.text("listen"); !v.empty()) {
        auto listen = listenAddress(v);
        if (!listen) return bad("invalid value \"" + v + "\" for -listen: want ADDR:PORT, e.g. 127.0.0.1:8080");
        std::tie(o.listenHost, o.listenPort) = *listen;
    }
    if (auto v = parsed.text("db"); !v.empty()) o.db = v;
    // copy needs -to to be a PostgreSQL URI and -db to be a file. It returns here, so the serving
    // options below are never read for it.
    if (copy) {
        o.copyTo = parsed.text("to");
        if (!isPostgresUri(o.copyTo)) return bad("copy needs -to postgresql://…");
        if (isPostgresUri(o.db.string())) return bad("copy needs -db FILE, the SQLite ledger to copy");
        return result;
    }
    o.downloads = parsed.text("downloads");
    o.behindProxy = parsed.on("behind-proxy");
    if (auto v = parsed.text("proxy"); !v.empty()) {
        // Sixteen bytes holds an IPv6 address. IPv4 is tried first, and the value must parse as
        // one family or the other.
        unsigned char bytes[16];
        if (inet_pton(AF_INET, v.c_str(), bytes) != 1 && inet_pton(AF_INET6, v.c_str(), bytes) != 1)
            return bad("invalid value \"" + v + "\" for -proxy: want an IP address, e.g. 10.0.0.2");
        o.proxy = v;
        // Naming a proxy also turns on behindProxy.
        o.behindProxy = true;
    }
    // Testing presence instead of a non-empty text lets an empty "-origin" reach httpsOrigin and
    // be judged there.
    if (parsed.values.contains("origin")) {
        auto origin = httpsOrigin(parsed.text("origin"), "-origin");
        if (!origin) return bad(origin.error().message);
        o.origin = std::move(*origin);
    }
    return result;
}

std::string onlineUsage() {
    return "Usage:\n  vantoor-online [options]\n" + optionLines(serveSpecs) +
           "  vantoor-online account NAME [-db FILE|URI]\n    \t新建账号或修改密码，密码从标准输入读一行\n"
           "  vantoor-online copy -db FILE -to URI\n    \t把 SQLite 文件里的账号和记录复制到空的 PostgreSQL 里\n";
}
