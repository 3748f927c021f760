// URL paths as the programs route them: percent-decoded and cleaned, with a
// redirect to the clean form for a path that is not.
#pragma once

#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

// Percent-decodes a path; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view raw);

// Escapes a path for a Location header.
std::string escapePath(std::string_view path);

// The cleaned form of a URL path: repeated slashes, "." and ".." removed,
// a trailing slash kept.
std::string cleanPath(std::string_view path);

// The decoded path of the request's target, when it is clean. Otherwise
// `res` holds the answer that stands in for routing: 400 for a malformed
// target (and the connection closes), or 301 to the cleaned path with the
// query kept. Headers already set on `res` stay.
std::optional<std::string> routedPath(const Request& req, Response& res);
