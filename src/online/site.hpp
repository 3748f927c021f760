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
#include "page/page_files.hpp"

#include <functional>
#include <memory>
#include <string>

class Site : public HttpHandler {
public:
    // `origin`, already checked, is the site's public origin (-origin):
    // written into the page as the ledger to sync with and allowed in its
    // CSP. Empty: the build's default in the page and nothing more.
    Site(LedgerContext ledger, const Downloads& downloads, std::string_view origin = {},
         std::function<std::int64_t()> clock = nowMillis);

    // One decision per request on its cleaned path: the ledger (database,
    // Argon2id) and the downloads (reading a package) may wait, so they run
    // away from the connections' threads; the page files take no body.
    Decision decide(const Request& head) const override;

private:
    Response secured() const;

    mutable LedgerContext ledger_;
    const Downloads& downloads_;
    std::string origin_;
    std::shared_ptr<const PageWithLedger> page_;
    std::function<std::int64_t()> clock_;
};
