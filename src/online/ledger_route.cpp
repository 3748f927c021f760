#include "online/ledger_route.hpp"

#include "common/ascii.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

namespace {

constexpr std::string_view loginFirstMessage = "请先登录工友账号";
constexpr std::string_view wrongLoginMessage = "账号或密码不对";
constexpr std::string_view loginGoneMessage = "登录已过期，请重新登录";
constexpr std::string_view tooManyTriesMessage = "密码错的次数太多，请 %d 分钟后再试";
constexpr std::string_view unreadableMessage = "这次的请求没有读出来，请再试一次";
constexpr std::string_view foreignOriginMessage = "请从找线工具的网页上操作";
constexpr std::string_view notJsonMessage = "请求格式不对，请从找线工具的网页上操作";
constexpr std::string_view unknownActionMessage = "这个操作不认识";
constexpr std::string_view wrongMethodMessage = "不支持这种请求";
constexpr std::string_view loginQueueFullMessage = "现在登录的人太多，请过几秒再试";
// How soon a login turned away by a full queue may come back: a few checks' time.
constexpr int loginQueueRetrySeconds = 2;

enum class OriginKind { none, localPage, own, foreign };

OriginKind originKind(const Request& req) {
    const std::string* origin = req.header("Origin");
    if (!origin || origin->empty()) return OriginKind::none;
    if (*origin == localPageOrigin) return OriginKind::localPage;
    if (sameOrigin(req)) return OriginKind::own;
    return OriginKind::foreign;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `action` in the query; empty when there is none.
std::string action(const Request& req) {
    std::string_view target = req.target;
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.starts_with("action=")) return std::string(pair.substr(7));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 in its one canonical form: whole groups of four, the
// alphabet only, "=" only as the padding at the end and no bits set past
// the data. The decoder is not left to judge: some versions read any byte
// outside the alphabet as a letter, so that different headers would give
// the same name and password.
bool canonicalBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string_view data = text.substr(0, text.size() - padding);
    if (!std::ranges::all_of(data, [](char c) { return base64Value(c) >= 0; })) return false;
    const int unusedBits = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0;
    return (base64Value(data.back()) & unusedBits) == 0;
}

// User name and password of HTTP Basic credentials; nothing when malformed.
std::optional<std::pair<std::string, std::string>> basicCredentials(const Request& req) {
    const std::string* h = req.header("Authorization");
    if (!h || !startsWithIgnoringAsciiCase(*h, "Basic ")) return std::nullopt;
    std::string_view encoded = trimmed(std::string_view(*h).substr(6));
    if (!canonicalBase64(encoded)) return std::nullopt;
    std::string decoded(encoded.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                          encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    decoded.resize(length);
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The token of a Bearer header; nothing when absent or malformed.
std::optional<std::string> bearerToken(const Request& req) {
    const std::string* h = req.header("Authorization");
    if (!h || !startsWithIgnoringAsciiCase(*h, "Bearer ")) return std::nullopt;
    std::string_view token = trimmed(std::string_view(*h).substr(7));
    bool hex = token.size() == 2 * tokenBytes &&
               std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) return std::nullopt;
    return std::string(token);
}

bool readEmptyObject(const json::Value& v) { return v.kind == json::Value::Kind::object && v.members.empty(); }

bool readChanges(const json::Value& v, std::vector<Change>& changes) {
    const std::array<json::Field, 1> body{{
        {"changes",
         [&](const json::Value& list) {
             changes.clear();
             if (list.isNull()) return true;
             if (list.kind != json::Value::Kind::array) return false;
             for (const json::Value& item : list.items) {
                 Change c;
                 const std::array<json::Field, 5> fields{{
                     json::textField("ip", c.ip),
                     json::textField("sw", c.sw),
                     json::textField("port", c.port),
                     json::textField("note", c.note),
                     json::textField("base", c.base),
                 }};
                 if (!json::readObject(item, fields, json::Unknown::refuse)) return false;
                 changes.push_back(std::move(c));
             }
             return true;
         }},
    }};
    return json::readObject(v, body, json::Unknown::refuse);
}

// The account's answer as kept by the store: its bytes are shared, not copied.
void replyState(Response& res, const AccountState& state) {
    res.status = 200;
    res.set("Content-Type", "application/json; charset=utf-8");
    res.shared = state.answer;
}

// A store's failure: 503 with a time to come back when the database cannot
// be reached for now, else 500; the message is the store's, never the database's.
void replyFailed(Response& res, const Error& error) {
    if (error.message == ledgerUnavailableMessage) {
        res.set("Retry-After", std::to_string(ledgerRetryAfterSeconds));
        return replyError(res, 503, error.message);
    }
    replyError(res, 500, error.message);
}

// One line on standard error for the operator; never a password or token.
// The name has passed checkAccountName and the address is a parsed one.
void logLogin(std::string_view outcome, std::string_view name, std::string_view address) {
    platform::writeText(stderr, std::string(outcome) + "：账号 " + std::string(name) + "，地址 " +
                                    std::string(address) + "\n");
}

// An attempt the limiter admitted: in flight there until its outcome is
// told. The check tells it before its answer goes out, so that the client's
// next attempt finds it counted; every other way out (the desk full, the
// attempt dropped at a stop or given up by the server) tells it undecided
// when the last holder lets go.
class InFlightLogin {
public:
    InFlightLogin(LedgerStore& store, std::string name, std::string key, std::int64_t now)
        : store_(store), name_(std::move(name)), key_(std::move(key)), now_(now) {}
    InFlightLogin(const InFlightLogin&) = delete;
    InFlightLogin& operator=(const InFlightLogin&) = delete;
    ~InFlightLogin() { (void)finish(LoginOutcome::undecided); }

    // Tells the store the outcome, once; a later call tells nothing.
    Status finish(LoginOutcome outcome) {
        if (told_.exchange(true)) return {};
        return store_.finish(name_, key_, outcome, now_);
    }

private:
    LedgerStore& store_;
    const std::string name_;
    const std::string key_;
    const std::int64_t now_;
    std::atomic<bool> told_{false};
};

// A login whose password is still to be checked.
struct LoginAttempt {
    std::string name;
    std::string password;
    std::string address;
    std::string key;  // the client key of `address`
    bool known = false;
    std::shared_ptr<InFlightLogin> inFlight;
};

// Everything of a login before its password check: the refusals and the
// hold-ups, answered in `res`; otherwise the attempt to check.
std::optional<LoginAttempt> beginLogin(LedgerContext& context, const Request& req, Response& res,
                                       std::int64_t now) {
    if (!readBody(req, readEmptyObject).empty()) {
        replyError(res, 400, unreadableMessage);
        return std::nullopt;
    }
    auto credentials = basicCredentials(req);
    // A name no account can have is not counted: the limiter holds only names that could be real.
    if (!credentials || !checkAccountName(credentials->first)) {
        replyError(res, 401, wrongLoginMessage);
        return std::nullopt;
    }
    LoginAttempt attempt{.name = std::move(credentials->first), .password = std::move(credentials->second)};
    attempt.address = clientAddress(req, context.behindProxy, context.proxy);
    attempt.key = clientKey(attempt.address);
    auto known = context.store.known(attempt.name, attempt.key);
    if (!known) {
        replyFailed(res, known.error());
        return std::nullopt;
    }
    attempt.known = *known;
    auto wait = context.store.admit(attempt.name, attempt.key, attempt.known, now);
    if (!wait) {
        replyFailed(res, wait.error());
        return std::nullopt;
    }
    if (*wait) {
        std::int64_t seconds = (**wait + 999) / 1000;
        logLogin("登录被挡 " + std::to_string(seconds) + " 秒", attempt.name, attempt.address);
        res.set("Retry-After", std::to_string(seconds));
        replyError(res, 429, fill(std::string(tooManyTriesMessage), std::to_string((seconds + 59) / 60)));
        return std::nullopt;
    }
    attempt.inFlight = std::make_shared<InFlightLogin>(context.store, attempt.name, attempt.key, now);
    return attempt;
}

void checkLogin(LedgerContext& context, const LoginAttempt& attempt, Response& res, std::int64_t now) {
    const auto& [name, password, address, key, known, inFlight] = attempt;
    auto token = context.store.login(name, password, key, now);
    if (!token) {
        (void)inFlight->finish(LoginOutcome::undecided);
        return replyFailed(res, token.error());
    }
    if (!*token) {
        logLogin("登录失败", name, address);
        if (Status s = inFlight->finish(LoginOutcome::failed); !s) return replyFailed(res, s.error());
        return replyError(res, 401, wrongLoginMessage);
    }
    if (Status s = inFlight->finish(LoginOutcome::succeeded); !s) return replyFailed(res, s.error());
    logLogin("登录成功", name, address);
    json::Writer w;
    w.beginObject().key("token").string((*token)->text).key("expires").integer((*token)->expires).endObject();
    reply(res, 200, w.text());
}

void logout(LedgerContext& context, const Request& req, Response& res) {
    auto token = bearerToken(req);
    if (!token) return replyError(res, 401, loginFirstMessage);
    if (Status s = context.store.logout(*token); !s) return replyFailed(res, s.error());
    reply(res, 200, "{}");
}

void sync(LedgerContext& context, const Request& req, Response& res, std::int64_t now) {
    auto token = bearerToken(req);
    if (!token) return replyError(res, 401, loginFirstMessage);
    if (req.method == "GET") {
        auto state = context.store.stateFor(*token, now);
        if (!state) return replyFailed(res, state.error());
        if (!*state) return replyError(res, 401, loginGoneMessage);
        return replyState(res, **state);
    }
    auto account = context.store.account(*token, now);
    if (!account) return replyFailed(res, account.error());
    if (!*account) return replyError(res, 401, loginGoneMessage);

    std::vector<Change> changes;
    if (!readBody(req, [&](const json::Value& v) { return readChanges(v, changes); }).empty())
        return replyError(res, 400, unreadableMessage);
    if (Status s = checkChanges(changes); !s) return replyError(res, 400, s.error().message);
    auto applied = context.store.apply(**account, changes, now);
    if (!applied) return replyFailed(res, applied.error());
    if (!applied->refused.empty()) return replyError(res, 400, applied->refused);
    replyState(res, applied->state);
}

// The address of one X-Forwarded-For entry without its port: "a.b.c.d",
// "a.b.c.d:port", an IPv6 literal or "[v6]:port"; nothing when it is no address.
std::optional<std::string> forwardedAddress(std::string_view entry) {
    entry = trimmed(entry);
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        entry = entry.substr(1, close - 1);
    } else if (auto colon = entry.find(':'); colon != std::string_view::npos && entry.rfind(':') == colon) {
        entry = entry.substr(0, colon);  // IPv4 with a port; several colons are IPv6
    }
    std::string text(entry);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) != 1 && inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::nullopt;
    return text;
}

// A sync is GET or POST, every other action POST; OPTIONS is the preflight.
bool refusedMethod(std::string_view method, std::string_view act) {
    return !(method == "POST" || method == "OPTIONS" || (method == "GET" && act.empty()));
}

void wrongMethod(Response& res) {
    res.set("Allow", "GET, POST, OPTIONS");
    replyError(res, 405, wrongMethodMessage);
}

bool loopback(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

}  // namespace

std::string clientAddress(const Request& req, bool behindProxy, std::string_view proxy) {
    if (!behindProxy || !(loopback(req.peer) || (!proxy.empty() && req.peer == proxy))) return req.peer;
    // The proxy appends its own view of the client last, to the last line.
    const std::pair<std::string, std::string>* last = nullptr;
    for (const auto& header : req.headers)
        if (equalsIgnoringAsciiCase(header.first, "X-Forwarded-For")) last = &header;
    if (!last) return req.peer;
    std::string_view list = last->second;
    auto comma = list.rfind(',');
    auto address = forwardedAddress(comma == std::string_view::npos ? list : list.substr(comma + 1));
    return address ? *address : req.peer;
}

bool sameOrigin(const Request& req) {
    const std::string* origin = req.header("Origin");
    const std::string* host = req.header("Host");
    if (!origin || !host || host->empty()) return false;
    return *origin == "https://" + *host || *origin == "http://" + *host;
}

std::variant<Response, std::size_t> screenLedger(const Request& head) {
    const OriginKind origin = originKind(head);
    Response res;
    res.set("Vary", "Origin");
    if (origin == OriginKind::localPage) res.set("Access-Control-Allow-Origin", std::string(localPageOrigin));
    const std::string act = action(head);
    // A method the ledger does not take is refused as such, whatever body
    // it announces; GET and OPTIONS take none.
    if (refusedMethod(head.method, act)) {
        wrongMethod(res);
        return res;
    }
    if (head.method != "POST") return std::size_t{0};
    const std::string* type = head.header("Content-Type");
    if (origin == OriginKind::foreign) replyError(res, 403, foreignOriginMessage);
    else if (!type || !type->starts_with("application/json")) replyError(res, 415, notJsonMessage);
    else if (act == "login" || act == "logout") return loginBodyLimit;
    else if (!act.empty()) replyError(res, 400, unknownActionMessage);
    else if (!bearerToken(head)) replyError(res, 401, loginFirstMessage);
    else return defaultBodyLimit;
    return res;
}

namespace {

// Answers the request in `res`, all but a login's password check, which it
// returns to be made.
std::optional<LoginAttempt> answerLedger(LedgerContext& context, const Request& req, Response& res,
                                         std::int64_t now) {
    const OriginKind origin = originKind(req);
    res.set("Vary", "Origin");
    if (origin == OriginKind::localPage) res.set("Access-Control-Allow-Origin", std::string(localPageOrigin));

    if (req.method == "OPTIONS") {
        if (origin == OriginKind::foreign) {
            replyError(res, 403, foreignOriginMessage);
            return std::nullopt;
        }
        res.status = 204;
        res.set("Allow", "GET, POST, OPTIONS");
        if (origin == OriginKind::localPage) {
            res.set("Access-Control-Allow-Methods", "GET, POST");
            res.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
            res.set("Access-Control-Max-Age", std::to_string(preflightMaxAgeSeconds));
        }
        return std::nullopt;
    }
    const std::string act = action(req);
    if (refusedMethod(req.method, act)) wrongMethod(res);
    else if (req.method == "GET") sync(context, req, res, now);
    else if (origin == OriginKind::foreign) replyError(res, 403, foreignOriginMessage);
    else if (const std::string* type = req.header("Content-Type"); !type || !type->starts_with("application/json"))
        replyError(res, 415, notJsonMessage);
    else if (act == "login") return beginLogin(context, req, res, now);
    else if (act == "logout") logout(context, req, res);
    else if (act.empty()) sync(context, req, res, now);
    else replyError(res, 400, unknownActionMessage);
    return std::nullopt;
}

bool isLogin(const Request& req) { return req.method == "POST" && action(req) == "login"; }

}  // namespace

void serveLedger(LedgerContext& context, const Request& req, Response& res, std::int64_t now) {
    if (auto attempt = answerLedger(context, req, res, now)) checkLogin(context, *attempt, res, now);
}

void serveLedgerLater(LedgerContext& context, const Request& req, Response res, const Reply& reply,
                      std::int64_t now) {
    // A login changes nothing before its password check, which begins on the desk.
    if (!isLogin(req) && !reply.begin()) return;
    auto attempt = answerLedger(context, req, res, now);
    if (!attempt) return reply(std::move(res));
    if (!context.desk) {
        if (!reply.begin()) return;
        checkLogin(context, *attempt, res, now);
        return reply(std::move(res));
    }
    const std::string key = attempt->key;
    const bool known = attempt->known;
    const std::string name = attempt->name, address = attempt->address;
    auto check = [&context, attempt = std::move(*attempt), res, reply, now]() mutable {
        if (!reply.begin()) return;
        checkLogin(context, attempt, res, now);
        sodium_memzero(attempt.password.data(), attempt.password.size());
        reply(std::move(res));
    };
    auto busy = [res, reply, name, address](int status) mutable {
        logLogin("登录排队已满", name, address);
        res.set("Retry-After", std::to_string(loginQueueRetrySeconds));
        replyError(res, status, loginQueueFullMessage);
        reply(std::move(res));
    };
    switch (context.desk->submit(key, known, std::move(check), [busy]() mutable { busy(503); })) {
        case LoginDesk::Admit::queued: return;
        case LoginDesk::Admit::clientBusy: return busy(429);
        case LoginDesk::Admit::full: return busy(503);
    }
}

std::optional<Response> syncFromMemory(LedgerContext& context, const Request& req, Response res, std::int64_t now) {
    if (req.method != "GET" || req.target.find('?') != std::string::npos) return std::nullopt;
    auto token = bearerToken(req);
    if (!token) return std::nullopt;
    auto state = context.store.stateIfHeld(*token, now);
    if (!state) return std::nullopt;
    res.set("Vary", "Origin");
    if (originKind(req) == OriginKind::localPage)
        res.set("Access-Control-Allow-Origin", std::string(localPageOrigin));
    replyState(res, *state);
    return res;
}

std::optional<Response> checkSyncToken(LedgerContext& context, const Request& head, std::int64_t now) {
    auto token = bearerToken(head);
    if (!token) return std::nullopt;  // screenLedger has refused it already
    auto account = context.store.account(*token, now);
    Response res;
    if (!account) replyFailed(res, account.error());
    else if (!*account) replyError(res, 401, loginGoneMessage);
    else return std::nullopt;
    const OriginKind origin = originKind(head);
    res.set("Vary", "Origin");
    if (origin == OriginKind::localPage) res.set("Access-Control-Allow-Origin", std::string(localPageOrigin));
    return res;
}
