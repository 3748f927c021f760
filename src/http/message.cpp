#include "http/message.hpp"

#include "common/ascii.hpp"
#include "json/json.hpp"

#include <algorithm>

namespace {

const std::string* find(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringAsciiCase(n, name)) return &v;
    return nullptr;
}

}  // namespace

const std::string* Request::header(std::string_view name) const { return find(headers, name); }

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

const std::string* Response::header(std::string_view name) const { return find(headers, name); }

void Response::set(std::string_view name, std::string value) {
    remove(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
}

void reply(Response& res, int status, std::string_view json) {
    res.set("Content-Type", "application/json; charset=utf-8");
    res.status = status;
    res.body.assign(json);
    res.body += '\n';
}

void replyError(Response& res, int status, std::string_view message) {
    reply(res, status, json::errorBody(message));
}

namespace {

// The values one body may hold. The largest record the page sends, a label
// book of 4096 rows, holds under 29,000; a body of 2 MiB could hold a
// million (2 bytes each), and the reader would hold a hundred times the
// body's size in memory for them.
constexpr std::size_t bodyValueLimit = 65536;

}  // namespace

std::string readBody(const Request& req, const std::function<bool(const json::Value&)>& decode) {
    if (req.bodyTooLarge) return "http: request body too large";
    json::Parsed parsed = json::parseOne(req.body, bodyValueLimit);
    if (!parsed.value) return parsed.error.empty() ? std::string("invalid JSON") : parsed.error;
    if (!decode(*parsed.value)) return "json: cannot unmarshal into the record";
    return {};
}
