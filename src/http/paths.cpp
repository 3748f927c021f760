/*
 * Turns a request target into the path the program routes. routedPath decodes the part before the
 * query with unescapePath and normalizes it with cleanPath. It hands the path back only when
 * cleaning leaves it unchanged; otherwise it writes a 400 or a redirect into the response, whose
 * Location escapePath re-encodes.
 */
#include "http/paths.hpp"

#include "common/ascii.hpp"
#include "http/answers.hpp"

#include <vector>

std::optional<std::string> unescapePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // An escape needs two characters after the '%': in "ab%4", i is 2 and i+2 is 4, not below
        // the size 4, so it is refused.
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string escapePath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            appendHexByte(out, c, HexCase::upper);
        }
    }
    return out;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        // A ".." at the root is dropped: "/../a" cleans to "/a".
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
    // The trailing slash is kept only when a segment remains: "/a/./" becomes "/a/", while "/./"
    // becomes "/".
    if (path.back() == '/') out += '/';
    return out;
}

std::optional<std::string> routedPath(const Request& req, Response& res) {
    std::string_view target = req.target;
    std::size_t queryStart = std::min(target.find('?'), target.size());
    auto path = unescapePath(target.substr(0, queryStart));
    if (!path || path->empty() || path->front() != '/') {
        plainText(res, 400, "400 Bad Request");
        res.close = true;
        return std::nullopt;
    }
    std::string clean = cleanPath(*path);
    // The comparison is with the decoded path, so "//x" redirects to "/x", and so does an encoded
    // dot segment.
    if (clean != *path) {
        redirect(res, escapePath(clean) + std::string(target.substr(queryStart)));
        return std::nullopt;
    }
    return path;
}
