#include "online/site.hpp"

#include "http/answers.hpp"
#include "http/paths.hpp"
#include "page/page_files.hpp"
#include "platform/platform.hpp"

#include <iostream>

namespace {

constexpr std::string_view downloadsPrefix = "/downloads/";
// The online page talks only to its own origin: no further connect-src.
constexpr std::string_view ownOriginOnly = "";

constexpr int siteWorkers = 6;
constexpr std::size_t connectionsPerClient = 64;

constexpr const char* cannotListen = "vantoor-online 没有开起来：%w";

// An answer with the security headers every answer of the site carries.
Response secured() {
    Response res;
    setSecurityHeaders(res, ownOriginOnly);
    return res;
}

bool reads(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// The Windows package that the build made, found beside the program: the
// native build puts the program in build/ and the package in build/windows/.
std::filesystem::path builtWindowsPackage() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (auto candidate : {self.parent_path() / windowsPackageName,
                           self.parent_path() / "windows" / windowsPackageName})
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return self.parent_path() / "windows" / windowsPackageName;
}

}  // namespace

Decision Site::decide(const Request& head) const {
    Response res = secured();
    auto path = routedPath(head, res);
    if (!path) return res;
    if (*path == ledgerPath) {
        auto screened = screenLedger(head);
        if (auto* refusal = std::get_if<Response>(&screened)) {
            setSecurityHeaders(*refusal, ownOriginOnly);
            return std::move(*refusal);
        }
        return Route{.answer = [this](const Request& req) {
                         Response answer = secured();
                         serveLedger(ledger_, req, answer, clock_());
                         return answer;
                     },
                     .waits = true,
                     .bodyLimit = std::get<std::size_t>(screened)};
    }
    if (!reads(head)) {
        res.set("Allow", "GET, HEAD");
        plainText(res, 405, "405 Method Not Allowed");
        return res;
    }
    if (path->starts_with(downloadsPrefix)) {
        return Route{.answer = [this, name = path->substr(downloadsPrefix.size())](const Request& req) {
                         Response answer = secured();
                         downloads_.serve(name, req, answer);
                         return answer;
                     },
                     .waits = true};
    }
    return Route{.answer = [path = std::move(*path)](const Request&) {
        Response answer = secured();
        servePageFile(pageFiles(), path, answer);
        return answer;
    }};
}

Status serveSite(const OnlineOptions& options, Ledger& ledger) {
    // More workers than the local service: a sync may wait for a commit to
    // reach the disk, and others should not queue behind it.
    // One client holds at most a few browsers' connections. Behind the
    // proxy every connection comes from loopback (the proxy), so there only
    // the overall cap and its eviction hold.
    HttpServer server(ServerSettings{.address = options.listenHost,
                                     .port = options.listenPort,
                                     .clientConnectionLimit = connectionsPerClient,
                                     .loopbackUncapped = options.behindProxy,
                                     .workerThreads = siteWorkers});
    if (Status bound = server.bind(); !bound) return Error{fill(cannotListen, bound.error().message)};

    Limiter limiter;
    Downloads downloads(options.downloads, builtWindowsPackage());
    Site site(LedgerContext{ledger, limiter, options.behindProxy}, downloads);
    const std::string& host = options.listenHost;
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    platform::writeText(stdout, "vantoor-online  http://" + shown + ":" + std::to_string(server.port()) +
                                    "/  数据库：" + platform::displayPath(std::filesystem::absolute(options.db)) +
                                    "\n");
    return server.serve(site);
}
