#include "online/site.hpp"

#include "http/answers.hpp"
#include "http/paths.hpp"

namespace {

constexpr std::string_view downloadsPrefix = "/downloads/";

bool reads(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

Site::Site(LedgerContext ledger, const Downloads& downloads, std::string_view origin,
           std::function<std::int64_t()> clock)
    : ledger_(ledger),
      downloads_(downloads),
      origin_(origin),
      page_(std::make_shared<const PageWithLedger>(origin.empty() ? std::string_view(VANTOOR_LEDGER_ORIGIN)
                                                                  : origin)),
      clock_(std::move(clock)) {}

// The online page talks to its own origin, which is `origin_` when given.
Response Site::secured() const {
    Response res;
    setSecurityHeaders(res, origin_);
    return res;
}

Decision Site::decide(const Request& head) const {
    Response res = secured();
    auto path = routedPath(head, res);
    if (!path) return res;
    // Behind a proxy, each request's shares go by the client it forwards for.
    std::string client = clientKey(clientAddress(head, ledger_.behindProxy, ledger_.proxy));
    if (*path == ledgerPath) {
        auto screened = screenLedger(head);
        if (auto* refusal = std::get_if<Response>(&screened)) {
            setSecurityHeaders(*refusal, origin_);
            return std::move(*refusal);
        }
        const std::size_t bodyLimit = std::get<std::size_t>(screened);
        Route route{.answerLater = [this](const Request& req, Reply reply) {
                        serveLedgerLater(ledger_, req, secured(), reply, clock_());
                    },
                    .waits = true,
                    .bodyLimit = bodyLimit,
                    .client = std::move(client)};
        // An unchanged sync, the crews' most frequent request, is answered
        // without the hop to a worker when all it needs is in memory.
        if (head.method == "GET")
            route.answerAtOnce = [this](const Request& req) { return syncFromMemory(ledger_, req, secured(), clock_()); };
        // A sync's body is read only for a token that opens an account.
        if (bodyLimit > loginBodyLimit) {
            route.checkBeforeBody = [this](const Request& req) -> std::optional<Response> {
                auto refusal = checkSyncToken(ledger_, req, clock_());
                if (refusal) setSecurityHeaders(*refusal, origin_);
                return refusal;
            };
        }
        return route;
    }
    if (!reads(head)) {
        res.set("Allow", "GET, HEAD");
        plainText(res, 405, "405 Method Not Allowed");
        return res;
    }
    if (path->starts_with(downloadsPrefix)) {
        return Route{.answer = [this, name = path->substr(downloadsPrefix.size())](const Request& req) {
                         Response answer = secured();
                         downloads_.serve(name, req, answer);
                         return answer;
                     },
                     .waits = true,
                     .client = std::move(client)};
    }
    return Route{.answer =
                     [this, path = std::move(*path)](const Request&) {
                         Response answer = secured();
                         servePageFile(page_->files(), path, answer);
                         return answer;
                     },
                 .client = std::move(client)};
}
