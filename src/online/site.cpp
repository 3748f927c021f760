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
    if (*path == ledgerPath) {
        auto screened = screenLedger(head);
        if (auto* refusal = std::get_if<Response>(&screened)) {
            setSecurityHeaders(*refusal, origin_);
            return std::move(*refusal);
        }
        return Route{.answer = [this](const Request& req) {
                         Response answer = secured();
                         serveLedger(ledger_, req, answer, clock_());
                         return answer;
                     },
                     .waits = true,
                     .bodyLimit = std::get<std::size_t>(screened)};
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
                     .waits = true};
    }
    return Route{.answer = [this, path = std::move(*path)](const Request&) {
        Response answer = secured();
        servePageFile(page_->files(), path, answer);
        return answer;
    }};
}
