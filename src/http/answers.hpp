// Answers that any program on the HTTP server gives alike: plain text,
// redirects, the security headers and files compiled into the program.
#pragma once

#include "http/message.hpp"

#include <span>
#include <string>
#include <string_view>

// A plain-text answer: status, content type, nosniff, message and a line
// feed; any Content-Length set before is removed.
void plainText(Response& res, int status, std::string_view message);

// 301 to `location`, without a body.
void redirect(Response& res, std::string location);

// The Content-Security-Policy of a page that may fetch from its own origin
// and from `connectSrc` (origins separated by spaces; empty for none).
std::string contentSecurityPolicy(std::string_view connectSrc);

// nosniff, no-store, no-referrer and the Content-Security-Policy above.
void setSecurityHeaders(Response& res, std::string_view connectSrc);

// The plain-text "404 page not found", without Cache-Control.
void notFound(Response& res);

// The content type of a file name by its extension, for page files and
// downloaded packages alike; "application/octet-stream" for any other.
std::string_view contentType(std::string_view name);

// A file compiled into the program.
struct PageFile {
    std::string_view name;  // "index.html", "app.js", ...: no folders
    std::string_view bytes;
};

// Serves a cleaned path from the files: "/" is index.html, a path ending in
// "/index.html" is redirected to "./", a known file is served with its
// content type, and anything else is the plain-text "404 page not found"
// without Cache-Control.
void servePageFile(std::span<const PageFile> files, std::string_view path, Response& res);
