// The request handler of the local web service: the request guard in front
// of the route table and the page files. A pure function of the request
// head; the HTTP server only moves bytes.
#pragma once

#include "common/identity.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "page/page_files.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr std::string_view expectedOrigin = identity::localOrigin;

using Handler = std::function<void(const Request&, Response&)>;

// The API routes; their handlers belong to the monitor, the label store and
// the switch lookup.
struct ApiHandlers {
    Handler state;       // GET and HEAD /api/state
    Handler start;       // POST /api/start
    Handler stop;        // POST /api/stop
    Handler labelsRead;  // GET and HEAD /api/labels
    Handler labelsSave;  // POST /api/labels
    Handler switchesRead;  // GET and HEAD /api/switches
    Handler switchesSave;  // POST /api/switches
    Handler portsRead;     // GET and HEAD /api/ports
    Handler portsLookUp;   // POST /api/ports
};

class Web : public HttpHandler {
public:
    // `ledgerOrigin`, already checked, is the one origin besides its own the
    // page may fetch from: written into the page and its CSP `connect-src`.
    Web(ApiHandlers api, std::string host, std::string_view ledgerOrigin);

    // The request guard, path cleaning and the route table, once per
    // request: a refusal (the guard's, a redirect to the clean path, the API
    // fallback) or the route. The label routes and the switch list's save may
    // wait on disk writes, so they run on the server's worker threads.
    Decision decide(const Request& head) const override;

private:
    // An API route: its handler and whether it may wait on the disk.
    struct ApiRoute {
        const Handler* handler;
        bool waits;
    };
    // The API route for a decoded, clean path and the method; none for the
    // API fallback and the page files.
    std::optional<ApiRoute> route(std::string_view path, std::string_view method) const;

    // An answer with the headers every admitted request gets.
    Response secured() const;

    ApiHandlers api_;
    std::string host_;
    std::string ledgerOrigin_;
    std::shared_ptr<const PageWithLedger> page_;
};
