#include "online/site.hpp"

#include "main/page_files.hpp"
#include "main/web.hpp"

namespace {

constexpr std::string_view downloadsPrefix = "/downloads/";
constexpr std::string_view pageNotFound = "404 page not found";

bool reads(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

std::string_view pageType(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void servePage(std::string_view path, Response& res) {
    if (path.ends_with("/index.html")) {
        res.status = 301;
        res.set("Location", "./");
        return;
    }
    std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    for (const auto& file : pageFiles()) {
        if (file.name != name) continue;
        res.status = 200;
        res.set("Content-Type", std::string(pageType(name)));
        res.body.assign(file.bytes);
        return;
    }
    plainText(res, 404, pageNotFound);
    res.remove("Cache-Control");
}

}  // namespace

std::string onlinePolicy() {
    return "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
           "frame-ancestors 'none'; object-src 'none'; base-uri 'none'";
}

bool Site::waits(const Request& req) const {
    std::string_view path = req.path();
    return path == ledgerPath || path.starts_with(downloadsPrefix);
}

Response Site::handle(const Request& req) const {
    Response res;
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", onlinePolicy());

    std::string_view path = req.path();
    if (path.empty() || path.front() != '/') {
        plainText(res, 400, "400 Bad Request");
        res.close = true;
        return res;
    }
    if (std::string clean = cleanPath(path); clean != path) {
        res.status = 301;
        res.set("Location", clean);
        return res;
    }
    if (path == ledgerPath) {
        serveLedger(ledger_, req, res, clock_());
        return res;
    }
    if (!reads(req)) {
        res.set("Allow", "GET, HEAD");
        plainText(res, 405, "405 Method Not Allowed");
        return res;
    }
    if (path.starts_with(downloadsPrefix)) {
        downloads_.serve(path.substr(downloadsPrefix.size()), req, res);
        return res;
    }
    servePage(path, res);
    return res;
}

namespace {

// The Windows package that the build made, found beside the program: the
// native build puts the program in build/ and the package in build/windows/.
std::filesystem::path builtWindowsPackage() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (auto candidate : {self.parent_path() / "windows" / windowsPackageName,
                           self.parent_path() / windowsPackageName})
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return self.parent_path() / "windows" / windowsPackageName;
}

}  // namespace
