// The crew's online site as one request handler: the page files as the
// online entry page, the downloads and the cloud ledger, each answer with
// the local service's security headers but a `connect-src` of its own.
#pragma once

#include "common/result.hpp"
#include "http/message.hpp"
#include "online/downloads.hpp"
#include "online/ledger_route.hpp"
#include "online/options.hpp"

#include <functional>

class Site {
public:
    Site(LedgerContext ledger, const Downloads& downloads, std::function<std::int64_t()> clock = wallClockMs)
        : ledger_(ledger), downloads_(downloads), clock_(std::move(clock)) {}

    Response handle(const Request& req) const;

    // Whether the request may wait on slow work (the database, Argon2id,
    // reading a package), so that it runs away from the connections' threads.
    bool waits(const Request& req) const;

private:
    mutable LedgerContext ledger_;
    const Downloads& downloads_;
    std::function<std::int64_t()> clock_;
};

// The Content-Security-Policy of the online site: the page talks only to
// its own origin.
std::string onlinePolicy();

// Binds the listener, prints the one start line and serves until serving
// fails. The ledger is open and held.
Status serveSite(const OnlineOptions& options, Ledger& ledger);
