// The request handler of the local web service: the request guard in front
// of the route table, the path cleaning and the page files. A pure function
// of the request; the HTTP server only moves bytes.
#pragma once

#include "http/message.hpp"

#include <functional>
#include <string>

inline constexpr std::string_view listenHost = "127.0.0.1";
inline constexpr unsigned short listenPort = 17671;
inline constexpr std::string_view listenAddress = "127.0.0.1:17671";
inline constexpr std::string_view pageAddress = "http://127.0.0.1:17671/";
inline constexpr std::string_view expectedOrigin = "http://127.0.0.1:17671";

using Handler = std::function<void(const Request&, Response&)>;

// The five API routes; their handlers belong to the monitor and the label store.
struct ApiHandlers {
    Handler state;       // GET and HEAD /api/state
    Handler start;       // POST /api/start
    Handler stop;        // POST /api/stop
    Handler labelsRead;  // GET and HEAD /api/labels
    Handler labelsSave;  // POST /api/labels
};

// The Content-Security-Policy every admitted answer carries.
std::string contentSecurityPolicy();

class Web {
public:
    Web(ApiHandlers api, std::string host);

    // Guard, cleaning and routing for one request.
    Response handle(const Request& req) const;

    // Whether handling this request may wait on the label store's disk
    // writes, so the server runs it away from the connections' threads.
    bool waitsOnDisk(const Request& req) const;

private:
    ApiHandlers api_;
    std::string host_;
};

// A plain-text answer: status, content type, nosniff, message and a line feed.
void plainText(Response& res, int status, std::string_view message);

// The cleaned form of a URL path: repeated slashes, "." and ".." removed,
// a trailing slash kept.
std::string cleanPath(std::string_view path);
