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

constexpr const char* cannotListen = "vantoor-online 没有开起来：%w";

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

std::optional<Response> Site::screen(const Request& head) const {
    if (head.path() != ledgerPath) return std::nullopt;
    auto refusal = screenLedger(head);
    if (refusal) setSecurityHeaders(*refusal, ownOriginOnly);
    return refusal;
}

bool Site::waits(const Request& req) const {
    std::string_view path = req.path();
    return path == ledgerPath || path.starts_with(downloadsPrefix);
}

Response Site::handle(const Request& req) const {
    Response res;
    setSecurityHeaders(res, ownOriginOnly);
    auto path = routedPath(req, res);
    if (!path) return res;
    if (*path == ledgerPath) {
        serveLedger(ledger_, req, res, clock_());
        return res;
    }
    if (!reads(req)) {
        res.set("Allow", "GET, HEAD");
        plainText(res, 405, "405 Method Not Allowed");
        return res;
    }
    if (path->starts_with(downloadsPrefix)) {
        downloads_.serve(std::string_view(*path).substr(downloadsPrefix.size()), req, res);
        return res;
    }
    servePageFile(pageFiles(), *path, res);
    return res;
}

Status serveSite(const OnlineOptions& options, Ledger& ledger) {
    // More workers than the local service: a sync may wait for a commit to
    // reach the disk, and others should not queue behind it.
    HttpServer server(ServerSettings{.address = options.listenHost, .port = options.listenPort, .workerThreads = siteWorkers});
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
