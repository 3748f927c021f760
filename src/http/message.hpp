// The request and response as the guard, the route table and the handlers
// see them: plain values, so that all of the service's rules can be tested
// without sockets. The HTTP server converts to and from the wire.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Request {
    std::string method;  // exactly as sent
    std::string target;  // the request target: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;
    // The client's address as the socket sees it (dotted quad or IPv6 text);
    // empty where no socket is involved.
    std::string peer;
    // The body went past the size limit while it was read; what is in `body`
    // is incomplete and the connection is closed after the answer.
    bool bodyTooLarge = false;

    // The first value of a header, its name matched without regard to case;
    // nullptr when the header is absent.
    const std::string* header(std::string_view name) const;
    // The target without its query.
    std::string_view path() const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Immutable bytes shared with other answers (a cached answer); when set,
    // they are the body and `body` is unused. Never changed once shared.
    std::shared_ptr<const std::string> shared;
    // The part of `shared` that is the body (a range of a cached file):
    // sent from where it is, never copied.
    std::size_t sharedFrom = 0;
    std::size_t sharedSize = std::string::npos;
    // Close the connection once this answer is written.
    bool close = false;

    // The body's bytes, whichever way they are held.
    std::string_view content() const {
        if (!shared) return body;
        return std::string_view(*shared).substr(std::min(sharedFrom, shared->size()), sharedSize);
    }

    const std::string* header(std::string_view name) const;
    // Sets a header, replacing any earlier value of the same name.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
};

// A JSON answer: the content type, the status and the value followed by one
// line feed. `json` is a value produced by json::Writer.
void reply(Response& res, int status, std::string_view json);

// An API refusal: the status and {"error": message}.
void replyError(Response& res, int status, std::string_view message);

namespace json {
struct Value;
}

// Reads the request body strictly as one JSON value and hands it to
// `decode`, which fills the record and returns false on a member or value
// the record refuses. Returns an empty text on success, otherwise why it
// failed (for the handler's own message; this text never reaches the page).
std::string readBody(const Request& req, const std::function<bool(const json::Value&)>& decode);
