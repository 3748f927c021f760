#include "online/options.hpp"

#include "common/options.hpp"

namespace {

constexpr OptionSpec dbOption{.name = "db", .isSwitch = false, .help = "账号和网上记录的数据库文件", .valueName = "FILE"};
constexpr OptionSpec serveSpecs[] = {
    {.name = "listen", .isSwitch = false, .help = "监听的地址和端口", .valueName = "ADDR:PORT"},
    dbOption,
    {.name = "downloads", .isSwitch = false, .help = "放下载包的文件夹", .valueName = "DIR"},
    {.name = "behind-proxy", .isSwitch = true, .help = "在反向代理后面：客户地址取 X-Forwarded-For"},
};
constexpr OptionSpec accountSpecs[] = {dbOption};

}  // namespace

ParsedOnlineCommandLine parseOnlineCommandLine(const std::vector<std::string>& args) {
    ParsedOnlineCommandLine result;
    auto bad = [&](std::string complaint) {
        result.outcome = ParsedOnlineCommandLine::Outcome::bad;
        result.complaint = std::move(complaint);
        return result;
    };
    const bool account = !args.empty() && args[0] == "account";
    if (account) {
        if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return bad("account needs a NAME");
        result.options.command = OnlineOptions::Command::account;
        result.options.accountName = args[1];
    }
    std::vector<std::string> rest(args.begin() + (account ? 2 : 0), args.end());
    ParsedOptions parsed = account ? parseOptions(rest, accountSpecs) : parseOptions(rest, serveSpecs);
    if (parsed.outcome == ParsedOptions::Outcome::help) {
        result.outcome = ParsedOnlineCommandLine::Outcome::help;
        return result;
    }
    if (parsed.outcome == ParsedOptions::Outcome::bad) return bad(parsed.complaint);
    if (!parsed.rest.empty()) return bad("unexpected argument: " + parsed.rest[0]);
    OnlineOptions& o = result.options;
    if (auto v = parsed.text("listen"); !v.empty()) o.listen = v;
    if (auto v = parsed.text("db"); !v.empty()) o.db = v;
    o.downloads = parsed.text("downloads");
    o.behindProxy = parsed.on("behind-proxy");
    return result;
}

std::string onlineUsage() {
    return "Usage:\n  vantoor-online [options]\n" + optionLines(serveSpecs) +
           "  vantoor-online account NAME [-db FILE]\n    \t新建账号或修改密码，密码从标准输入读一行\n";
}
