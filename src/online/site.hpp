// The crew's online site as one request handler: the page files as the
// online entry page, the downloads and the cloud ledger, each answer with
// the local service's security headers but a `connect-src` of its own.
#pragma once

#include "common/clock.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "online/downloads.hpp"
#include "online/ledger_route.hpp"
#include "online/options.hpp"

#include <functional>

class Site : public HttpHandler {
public:
    Site(LedgerContext ledger, const Downloads& downloads, std::function<std::int64_t()> clock = nowMillis)
        : ledger_(ledger), downloads_(downloads), clock_(std::move(clock)) {}

    // One decision per request on its cleaned path: the ledger (database,
    // Argon2id) and the downloads (reading a package) may wait, so they run
    // away from the connections' threads; the page files take no body.
    Decision decide(const Request& head) const override;

private:
    mutable LedgerContext ledger_;
    const Downloads& downloads_;
    std::function<std::int64_t()> clock_;
};

// Binds the listener, prints the one start line and serves until serving
// fails. The ledger is open and held.
Status serveSite(const OnlineOptions& options, Ledger& ledger);
