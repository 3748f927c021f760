#include "web.hpp"

#include "page_files.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view wrongHost = "请用启动工具自动打开的网页";
constexpr std::string_view foreignOrigin = "请在工地电脑上打开找线工具";
constexpr std::string_view notFromPage = "请在工地电脑打开的网页上操作";
constexpr std::string_view unknownApi = "这个页面不存在，请回到找线首页";
constexpr std::string_view pageNotFound = "404 page not found";

// Refusal of the guard, in the order the guard tests; empty when admitted.
std::string_view guardRefusal(const Request& req, std::string_view host) {
    const std::string* h = req.header("Host");
    if (!h || *h != host) return wrongHost;
    const std::string* origin = req.header("Origin");
    if (origin && !origin->empty() && *origin != expectedOrigin) return foreignOrigin;
    if (req.method != "GET" && req.method != "HEAD") {
        const std::string* marker = req.header("X-Rorar-Client");
        const std::string* type = req.header("Content-Type");
        if (!marker || *marker != "1" || !type || !type->starts_with("application/json"))
            return notFromPage;
    }
    return {};
}

void setSecurityHeaders(Response& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", contentSecurityPolicy());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Escapes a path for a Location header.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

void redirect(Response& res, std::string location) {
    res.status = 301;
    res.set("Location", std::move(location));
}

std::string_view contentType(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void servePage(std::string_view path, Response& res) {
    if (path.ends_with("/index.html")) {
        redirect(res, "./");
        return;
    }
    std::string_view name = path.substr(1);
    bool trailingSlash = false;
    if (name.empty()) {
        name = "index.html";
    } else if (name.ends_with('/')) {
        name.remove_suffix(1);
        trailingSlash = true;
    }
    for (const auto& file : pageFiles()) {
        if (file.name != name) continue;
        if (trailingSlash) {
            // A file asked for as a folder: point the browser at the file.
            redirect(res, "../" + std::string(name));
            return;
        }
        res.status = 200;
        res.set("Content-Type", std::string(contentType(name)));
        res.body.assign(file.bytes);
        return;
    }
    plainText(res, 404, pageNotFound);
    res.remove("Cache-Control");
}

}  // namespace

std::string contentSecurityPolicy() {
    return "default-src 'self'; connect-src 'self' " VANTOOR_LEDGER_ORIGIN
           "; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'; "
           "object-src 'none'; base-uri 'none'";
}

void plainText(Response& res, int status, std::string_view message) {
    res.remove("Content-Length");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.status = status;
    res.body.assign(message);
    res.body += '\n';
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) return "/";
    if (path.back() == '/') out += '/';
    return out;
}

Web::Web(ApiHandlers api, std::string host) : api_(std::move(api)), host_(std::move(host)) {}

bool Web::waitsOnDisk(const Request& req) const {
    return req.path() == "/api/labels" && guardRefusal(req, host_).empty();
}

Response Web::handle(const Request& req) const {
    Response res;
    if (auto refusal = guardRefusal(req, host_); !refusal.empty()) {
        plainText(res, 403, refusal);
        return res;
    }
    setSecurityHeaders(res);

    std::string_view target = req.target;
    std::string_view rawPath = target.substr(0, target.find('?'));
    std::string_view query =
        target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?'));
    auto path = unescapePath(rawPath);
    if (!path || path->empty() || path->front() != '/') {
        plainText(res, 400, "400 Bad Request");
        res.close = true;
        return res;
    }
    std::string clean = cleanPath(*path);
    if (clean != *path) {
        redirect(res, escapePath(clean) + std::string(query));
        return res;
    }
    if (clean == "/api") {
        redirect(res, "/api/" + std::string(query));
        return res;
    }

    const bool read = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    const Handler* handler = nullptr;
    if (clean == "/api/state" && read) handler = &api_.state;
    else if (clean == "/api/start" && post) handler = &api_.start;
    else if (clean == "/api/stop" && post) handler = &api_.stop;
    else if (clean == "/api/labels" && read) handler = &api_.labelsRead;
    else if (clean == "/api/labels" && post) handler = &api_.labelsSave;

    if (handler) {
        (*handler)(req, res);
    } else if (clean.starts_with("/api/")) {
        replyError(res, 404, unknownApi);
    } else {
        servePage(clean, res);
    }
    return res;
}
