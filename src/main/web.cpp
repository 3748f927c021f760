/*
 * Decides from the request head alone how the local web service answers. A request with more than
 * one Host header gets 400. The guard then checks Host, Origin and, for methods other than GET and
 * HEAD, a client marker and a JSON content type, and refuses with 403. An admitted request gets
 * the security headers and a cleaned path, then one of: a redirect from /api to /api/, an API
 * route from the fixed table, a 404 for other /api/ paths, or a page file. The returned Routes
 * capture `this`, so the Web must outlive every answer it hands out.
 */
#include "web.hpp"

#include "common/ascii.hpp"
#include "http/answers.hpp"
#include "http/paths.hpp"

#include <algorithm>

namespace {

constexpr std::string_view wrongHost = "请用启动工具自动打开的网页";
constexpr std::string_view foreignOrigin = "请在工地电脑上打开找线工具";
constexpr std::string_view notFromPage = "请在工地电脑打开的网页上操作";
constexpr std::string_view unknownApi = "这个页面不存在，请回到找线首页";

// Refusal of the guard, in the order the guard tests; empty when admitted.
std::string_view guardRefusal(const Request& req, std::string_view host) {
    // Host must equal the expected host exactly, and a request without Host is refused too.
    const std::string* h = req.header("Host");
    if (!h || *h != host) return wrongHost;
    const std::string* origin = req.header("Origin");
    // An absent or empty Origin passes; only a present, non-empty and different one is refused.
    if (origin && !origin->empty() && *origin != expectedOrigin) return foreignOrigin;
    if (req.method != "GET" && req.method != "HEAD") {
        const std::string* marker = req.header("X-Rorar-Client");
        const std::string* type = req.header("Content-Type");
        // Content-Type only has to start with application/json, so a value with a charset
        // parameter still passes.
        if (!marker || *marker != "1" || !type || !type->starts_with("application/json"))
            return notFromPage;
    }
    return {};
}

}  // namespace

Web::Web(ApiHandlers api, std::string host, std::string_view ledgerOrigin)
    : api_(std::move(api)),
      host_(std::move(host)),
      ledgerOrigin_(ledgerOrigin),
      page_(std::make_shared<const PageWithLedger>(ledgerOrigin)) {}

// The page may also fetch from the crew's cloud ledger.
Response Web::secured() const {
    Response res;
    setSecurityHeaders(res, ledgerOrigin_);
    return res;
}

// A linear scan of the nine entries where HEAD counts as a read. Any other method matches nothing,
// so PUT /api/state falls through to the 404 in decide.
std::optional<Web::ApiRoute> Web::route(std::string_view path, std::string_view method) const {
    enum class Method { read, post };
    struct Entry {
        std::string_view path;
        Method method;
        // A pointer to member keeps the static table free of handlers; route binds it to this
        // Web's api_.
        Handler ApiHandlers::*handler;
        bool waits;  // on the label or switch file: runs on a worker thread
    };
    static constexpr Entry table[] = {
        {"/api/state", Method::read, &ApiHandlers::state, false},
        {"/api/start", Method::post, &ApiHandlers::start, false},
        {"/api/stop", Method::post, &ApiHandlers::stop, false},
        {"/api/labels", Method::read, &ApiHandlers::labelsRead, true},
        {"/api/labels", Method::post, &ApiHandlers::labelsSave, true},
        {"/api/switches", Method::read, &ApiHandlers::switchesRead, false},
        {"/api/switches", Method::post, &ApiHandlers::switchesSave, true},
        {"/api/ports", Method::read, &ApiHandlers::portsRead, false},
        {"/api/ports", Method::post, &ApiHandlers::portsLookUp, false},
    };
    const bool read = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    for (const Entry& e : table) {
        if (e.path == path && ((e.method == Method::read && read) || (e.method == Method::post && post)))
            return ApiRoute{.handler = &(api_.*e.handler), .waits = e.waits};
    }
    return std::nullopt;
}

Decision Web::decide(const Request& head) const {
    // Two Host lines are two answers to "which site": neither is believed.
    auto isHost = [](const auto& header) { return equalsIgnoringAsciiCase(header.first, "Host"); };
    // The count ignores case, so "Host" and "host" together are two Host lines.
    if (std::ranges::count_if(head.headers, isHost) > 1) {
        Response res;
        plainText(res, 400, "400 Bad Request");
        return res;
    }
    if (auto refusal = guardRefusal(head, host_); !refusal.empty()) {
        Response res;
        plainText(res, 403, refusal);
        return res;
    }
    Response res = secured();
    // When no clean path comes back, routedPath has already filled res, which is returned as it
    // stands.
    auto path = routedPath(head, res);
    if (!path) return res;
    if (*path == "/api") {
        std::string_view target = head.target;
        // The query is kept: "/api?x=1" becomes "/api/?x=1". With no '?', find gives npos, min
        // turns it into the size, and the redirect goes to "/api/".
        redirect(res, "/api/" + std::string(target.substr(std::min(target.find('?'), target.size()))));
        return res;
    }
    if (auto api = route(*path, head.method)) {
        return Route{.answer = [this, handler = api->handler](const Request& req) {
                         // Each call starts from fresh security headers, so no handler sees
                         // another request's answer.
                         Response answer = secured();
                         (*handler)(req, answer);
                         return answer;
                     },
                     .waits = api->waits,
                     .bodyLimit = head.method == "POST" ? defaultBodyLimit : 0};
    }
    if (path->starts_with("/api/")) {
        replyError(res, 404, unknownApi);
        return res;
    }
    // Every path that is not an API path goes to the page files, which answer for both found and
    // missing names.
    return Route{.answer = [this, path = std::move(*path)](const Request&) {
        Response answer = secured();
        servePageFile(page_->files(), path, answer);
        return answer;
    }};
}
