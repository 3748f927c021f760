// The cloud ledger's one address as the page speaks to it: login, sync
// (GET, or POST with changes), logout and the CORS preflight. A function of
// the request and the time; every answer is JSON, every refusal carries a
// message for the crew.
#pragma once

#include "common/identity.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "online/login_desk.hpp"
#include "online/store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

inline constexpr std::string_view ledgerPath = "/.netlify/functions/ledger";
// The local page, the only foreign origin that may call the ledger.
inline constexpr std::string_view localPageOrigin = identity::localOrigin;
// The body of a login or a logout ("{}"); a sync takes the changes of a label book.
inline constexpr std::size_t loginBodyLimit = 512;
// How long a browser may keep a preflight's answer.
inline constexpr int preflightMaxAgeSeconds = 600;

struct LedgerContext {
    LedgerStore& store;
    // Take the client's address from the proxy's X-Forwarded-For.
    bool behindProxy = false;
    // The proxy's own address when it is not on this machine (see clientAddress).
    std::string proxy = {};
    // Where the password checks of logins queue (see serveLedgerLater).
    LoginDesk* desk = nullptr;
};

// Answers the request on the calling thread, a login's password check included.
void serveLedger(LedgerContext& context, const Request& req, Response& res, std::int64_t now);

// Answers through `reply`, starting from `res`: at once, except that a
// login's password check queues on the context's desk. Runs on a worker
// thread; nothing that changes the ledger begins once the server has given
// up on the request (see Reply::begin).
void serveLedgerLater(LedgerContext& context, const Request& req, Response res, const Reply& reply,
                      std::int64_t now);

// The answer to an unchanged sync (a GET) made without waiting, from what
// is in memory (the token, the revocations looked at, the account's state),
// starting from `res`; nothing when it would wait or is not such a sync.
std::optional<Response> syncFromMemory(LedgerContext& context, const Request& req, Response res, std::int64_t now);

// A refusal of a sync that announces a body, decided on its token alone
// (which may wait on the database): so that the body of a sync whose token
// opens nothing is never read.
std::optional<Response> checkSyncToken(LedgerContext& context, const Request& head, std::int64_t now);

// What the ledger takes of a request, decided on its headers alone so that
// a body it would refuse is never read: the refusal (a POST from a foreign
// page, one that is not JSON, a sync without a well-formed Bearer token, an
// unknown action), or the most body bytes it reads (0: none).
std::variant<Response, std::size_t> screenLedger(const Request& head);

// The client's address: the peer, or behind a proxy the address the proxy
// added last to X-Forwarded-For (the last entry of the last such header; the
// entries before it are the client's word), without a port. The header is
// believed only from the proxy: a peer on loopback, or `proxy` when given.
std::string clientAddress(const Request& req, bool behindProxy, std::string_view proxy = {});

// Whether the request's Origin is the site's own (same scheme-less host as
// the Host header), so that the online entry page may post to it.
bool sameOrigin(const Request& req);
