/*
 * Builds the common answers on a Response in place. plainText resets the body to a text message
 * and drops any shared body range, and notFound builds on it. setSecurityHeaders composes its
 * policy through contentSecurityPolicy, and servePageFile serves files looked up by name. Each
 * header goes through Response::set, which replaces an earlier value of the same name.
 */
#include "http/answers.hpp"

#include <utility>

void plainText(Response& res, int status, std::string_view message) {
    res.remove("Content-Length");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.status = status;
    // content() prefers `shared` over `body`, so a cached body left here would be sent instead of
    // the message.
    res.shared.reset();
    res.sharedFrom = 0;
    res.sharedSize = std::string::npos;
    res.body.assign(message);
    res.body += '\n';
}

void redirect(Response& res, std::string location) {
    res.status = 301;
    res.set("Location", std::move(location));
}

std::string contentSecurityPolicy(std::string_view connectSrc) {
    std::string connect = "connect-src 'self'";
    // With connectSrc "x y" the directive becomes "connect-src 'self' x y"; an empty one adds
    // nothing.
    if (!connectSrc.empty()) connect.append(" ").append(connectSrc);
    return "default-src 'self'; " + connect +
           "; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'";
}

void setSecurityHeaders(Response& res, std::string_view connectSrc) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", contentSecurityPolicy(connectSrc));
}

void notFound(Response& res) {
    plainText(res, 404, "404 page not found");
    res.remove("Cache-Control");
}

std::string_view contentType(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".zip", "application/zip"},
        {".dmg", "application/x-apple-diskimage"},
        {".exe", "application/vnd.microsoft.portable-executable"},
    };
    // The first matching suffix wins, and matching is case-sensitive: "APP.JS" finds no entry and
    // gets application/octet-stream.
    for (const auto& [extension, type] : types)
        if (name.ends_with(extension)) return type;
    return "application/octet-stream";
}

void servePageFile(std::span<const PageFile> files, std::string_view path, Response& res) {
    // Checked before the lookup, so index.html is never served under its own name, only through
    // its folder.
    if (path.ends_with("/index.html")) {
        redirect(res, "./");
        return;
    }
    // The files have no folders, so a name with a slash after it (app.js/)
    // names nothing.
    std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    for (const auto& file : files) {
        if (file.name != name) continue;
        res.status = 200;
        res.set("Content-Type", std::string(contentType(name)));
        res.body.assign(file.bytes);
        return;
    }
    notFound(res);
}
