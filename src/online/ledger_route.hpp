// The cloud ledger's one address as the page speaks to it: login, sync
// (GET, or POST with changes), logout and the CORS preflight. A function of
// the request and the time; every answer is JSON, every refusal carries a
// message for the crew.
#pragma once

#include "http/message.hpp"
#include "online/ledger.hpp"
#include "online/limiter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

inline constexpr std::string_view ledgerPath = "/.netlify/functions/ledger";
// The local page, the only foreign origin that may call the ledger.
inline constexpr std::string_view localPageOrigin = "http://127.0.0.1:17671";
// How long a browser may keep a preflight's answer.
inline constexpr int preflightMaxAgeSeconds = 600;

struct LedgerContext {
    Ledger& ledger;
    Limiter& limiter;
    // Take the client's address from the proxy's X-Forwarded-For.
    bool behindProxy = false;
};

void serveLedger(LedgerContext& context, const Request& req, Response& res, std::int64_t now);

// What the ledger takes of a request, decided on its headers alone so that
// a body it would refuse is never read: the refusal (a POST from a foreign
// page, one that is not JSON, a sync without a well-formed Bearer token, an
// unknown action), or the most body bytes it reads (0: none).
std::variant<Response, std::size_t> screenLedger(const Request& head);

// The client's address: the peer, or behind a proxy the address the proxy
// added last to X-Forwarded-For (the entries before it are the client's word).
std::string clientAddress(const Request& req, bool behindProxy);

// Whether the request's Origin is the site's own (same scheme-less host as
// the Host header), so that the online entry page may post to it.
bool sameOrigin(const Request& req);
