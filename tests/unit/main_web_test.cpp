// The request guard, the route table, path cleaning and the page files.
#include "page/page_files.hpp"
#include "main/web.hpp"

#include "common/identity.hpp"

#include <gtest/gtest.h>

namespace {

// Records, in order, the names of the handlers that ran, to show whether guard and router reached
// them.
struct Calls {
    std::vector<std::string> seen;
};

// All nine API handlers record their name and reply 200 "true". They hold calls by reference, so
// calls must outlive the Web.
Web makeWeb(Calls& calls, std::string_view ledgerOrigin = VANTOOR_LEDGER_ORIGIN) {
    auto record = [&calls](std::string name) {
        return [&calls, name](const Request&, Response& res) {
            calls.seen.push_back(name);
            reply(res, 200, "true");
        };
    };
    return Web(ApiHandlers{record("state"), record("start"), record("stop"), record("labelsRead"),
                           record("labelsSave"), record("switchesRead"), record("switchesSave"),
                           record("portsRead"), record("portsLookUp")},
               std::string(identity::listenAddress), ledgerOrigin);
}

Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // Host always comes first, so tests can edit headers[0] or clear the list.
    req.headers.emplace_back("Host", "127.0.0.1:17671");
    for (auto& h : extra) req.headers.push_back(std::move(h));
    return req;
}

// These are the two headers a POST needs to pass the guard. X-Rorar-Client must be exactly "1",
// and the Content-Type must be application/json, with parameters allowed.
const std::vector<std::pair<std::string, std::string>> fromPage = {{"X-Rorar-Client", "1"},
                                                                   {"Content-Type", "application/json"}};

// A second Host line gives 400, not the guard's 403, even when it repeats the same value under a
// lower-case name.
TEST(Guard, TwoHostLinesAreABadRequest) {
    auto twoHosts = request("GET", "/api/state");
    twoHosts.headers.emplace_back("Host", "evil:1");
    auto twoAlike = request("GET", "/api/state");
    twoAlike.headers.emplace_back("host", twoAlike.headers.front().second);
    for (const Request& req : {twoHosts, twoAlike}) {
        Calls calls;
        Web web = makeWeb(calls);
        EXPECT_EQ(respond(web, req).status, 400);
    }
}

TEST(Guard, RefusesInOrderWithPlainText) {
    struct Case {
        Request req;
        std::string message;  // empty: admitted
    };
    auto noHost = request("GET", "/");
    noHost.headers.clear();
    // Host must be present. An Origin is refused unless it is empty or the local origin, and that
    // includes "null" and any Origin on a page file. Header names match regardless of case, but
    // the Content-Type value and the method do not. HEAD passes.
    const std::vector<Case> cases = {
        {request("GET", "/api/state"), ""},
        {noHost, "请用启动工具自动打开的网页"},
        {request("GET", "/", {{"Origin", "x"}}), "请在工地电脑上打开找线工具"},
        {request("GET", "/api/state", {{"Origin", "http://127.0.0.1:17671"}}), ""},
        {request("GET", "/api/state", {{"Origin", ""}}), ""},
        {request("GET", "/api/state", {{"Origin", "null"}}), "请在工地电脑上打开找线工具"},
        {request("POST", "/api/start", {{"Origin", "http://evil.example"}, fromPage[0], fromPage[1]}),
         "请在工地电脑上打开找线工具"},
        {request("POST", "/api/start", fromPage), ""},
        {request("POST", "/api/start", {{"x-rorar-client", "1"}, {"content-type", "application/json; charset=utf-8"}}),
         ""},
        {request("POST", "/api/start", {{"X-Rorar-Client", "true"}, fromPage[1]}), "请在工地电脑打开的网页上操作"},
        {request("POST", "/api/start", {{"X-Rorar-Client", "01"}, fromPage[1]}), "请在工地电脑打开的网页上操作"},
        {request("POST", "/api/start", {fromPage[1]}), "请在工地电脑打开的网页上操作"},
        {request("POST", "/api/start", {fromPage[0], {"Content-Type", "text/plain"}}), "请在工地电脑打开的网页上操作"},
        {request("POST", "/api/start", {fromPage[0], {"Content-Type", "Application/JSON"}}),
         "请在工地电脑打开的网页上操作"},
        {request("get", "/api/state"), "请在工地电脑打开的网页上操作"},  // methods are upper case as sent
        {request("HEAD", "/"), ""},
    };
    // Each case gets a fresh Web and Calls, and i names the case that failed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Calls calls;
        Web web = makeWeb(calls);
        Response res = respond(web, cases[i].req);
        if (cases[i].message.empty()) {
            EXPECT_NE(res.status, 403) << i;
            ASSERT_TRUE(res.header("Content-Security-Policy")) << i;
            EXPECT_EQ(*res.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(*res.header("Referrer-Policy"), "no-referrer");
        } else {
            EXPECT_EQ(res.status, 403) << i;
            EXPECT_EQ(res.body, cases[i].message + "\n") << i;
            EXPECT_EQ(*res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(*res.header("X-Content-Type-Options"), "nosniff");
            EXPECT_FALSE(res.header("Content-Security-Policy")) << i;
            EXPECT_FALSE(res.header("Cache-Control")) << i;
            EXPECT_TRUE(calls.seen.empty()) << i;
        }
    }
    // A wrong Host is refused even for page files, localhost included.
    auto local = request("GET", "/");
    // Host must equal the listen address exactly, so "localhost" with the same port is still
    // refused.
    local.headers[0].second = "localhost:17671";
    Calls calls;
    EXPECT_EQ(respond(makeWeb(calls), local).status, 403);
}

TEST(Guard, SecurityHeaders) {
    Calls calls;
    Response res = respond(makeWeb(calls), request("GET", "/api/state"));
    EXPECT_EQ(*res.header("Cache-Control"), "no-store");
    // connect-src carries the ledger origin so the page may reach it. Every other source is
    // limited to 'self' or 'none'.
    EXPECT_EQ(*res.header("Content-Security-Policy"),
              "default-src 'self'; connect-src 'self' " VANTOOR_LEDGER_ORIGIN
              "; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'; object-src 'none'; "
              "base-uri 'none'");
}

// The origin given at start-up, not the build's, in the CSP of every answer
// and written into the page once, in place of the placeholder.
TEST(Guard, LedgerOriginGivenAtStartUp) {
    const std::string origin = "https://crew.example.net:8443";
    // The origin must differ from the build's, otherwise the test could not tell which one was
    // served.
    ASSERT_NE(origin, VANTOOR_LEDGER_ORIGIN);
    Calls calls;
    Web web = makeWeb(calls, origin);
    // These targets include a missing file, because the CSP is on every answer, 404 included.
    for (const char* target : {"/", "/api/state", "/common.js", "/nothing.js"}) {
        Response res = respond(web, request("GET", target));
        EXPECT_NE(res.header("Content-Security-Policy")->find("connect-src 'self' " + origin + ";"),
                  std::string::npos)
            << target;
    }
    std::string built;
    // This is common.js as embedded, still holding both placeholders.
    for (const auto& f : pageFiles())
        if (f.name == "common.js") built = f.bytes;
    ASSERT_NE(built.find(ledgerOriginPlaceholder), std::string::npos);
    std::string served = respond(web, request("GET", "/common.js")).body;
    EXPECT_EQ(served.find(ledgerOriginPlaceholder), std::string::npos);
    EXPECT_NE(served.find("export const ledgerOrigin = \"" + origin + "\";"), std::string::npos);
    // The program's own origin comes from its identity, never from the page's text.
    ASSERT_NE(built.find(localOriginPlaceholder), std::string::npos);
    EXPECT_NE(served.find("export const LOCAL_ORIGIN = \"" + std::string(identity::localOrigin) + "\";"),
              std::string::npos);
    // The sizes add up only if each placeholder was replaced exactly once and nothing else
    // changed. A second replacement of the ledger placeholder would add another origin.size()
    // minus ledgerOriginPlaceholder.size().
    EXPECT_EQ(served.size(), built.size() - ledgerOriginPlaceholder.size() + origin.size() -
                                 localOriginPlaceholder.size() + identity::localOrigin.size());
}

// Each API path answers only its own methods, and HEAD is served by the GET handler with the query
// ignored. Any other method, an unknown path under /api/, or a different case gives a 404 JSON
// message, and no handler runs. fromPage is sent so that the POSTs pass the guard.
TEST(Routes, MostSpecificPatternWins) {
    struct Case {
        std::string method, target;
        std::string handler;  // empty: not an API handler
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/state", "state", 200},
        {"HEAD", "/api/state?x=1", "state", 200},
        {"POST", "/api/start", "start", 200},
        {"POST", "/api/stop", "stop", 200},
        {"GET", "/api/labels", "labelsRead", 200},
        {"HEAD", "/api/labels", "labelsRead", 200},
        {"POST", "/api/labels", "labelsSave", 200},
        {"GET", "/api/switches", "switchesRead", 200},
        {"POST", "/api/switches", "switchesSave", 200},
        {"HEAD", "/api/ports", "portsRead", 200},
        {"POST", "/api/ports", "portsLookUp", 200},
        {"PUT", "/api/switches", "", 404},
        {"DELETE", "/api/ports", "", 404},
        {"POST", "/api/state", "", 404},
        {"GET", "/api/start", "", 404},
        {"DELETE", "/api/start", "", 404},
        {"PUT", "/api/labels", "", 404},
        {"GET", "/api/", "", 404},
        {"GET", "/api/nothing/here", "", 404},
        {"GET", "/api/State", "", 404},
    };
    for (const auto& c : cases) {
        Calls calls;
        Response res = respond(makeWeb(calls), request(c.method, c.target, fromPage));
        EXPECT_EQ(res.status, c.status) << c.method << ' ' << c.target;
        if (c.handler.empty()) {
            EXPECT_TRUE(calls.seen.empty());
            EXPECT_EQ(res.body, "{\"error\":\"这个页面不存在，请回到找线首页\"}\n");
            EXPECT_EQ(*res.header("Content-Type"), "application/json; charset=utf-8");
        } else {
            EXPECT_EQ(calls.seen, std::vector<std::string>{c.handler}) << c.method << ' ' << c.target;
        }
    }
}

TEST(Routes, RedirectsUncleanPaths) {
    struct Case {
        std::string target, location;
    };
    // A bare "/api" gains a slash and keeps its query. Doubled slashes collapse. "." and ".." are
    // resolved, never above "/". "%2e%2e" is decoded before cleaning. A path ending in index.html
    // is sent to the relative "./".
    const Case cases[] = {
        {"/api", "/api/"},
        {"/api?x=1", "/api/?x=1"},
        {"//api/state", "/api/state"},
        {"/a/../api/state", "/api/state"},
        {"/./app.js", "/app.js"},
        {"/x/..", "/"},
        {"/..", "/"},
        {"/a//b/", "/a/b/"},
        {"/%2e%2e/app.js", "/app.js"},
        {"/index.html", "./"},
        {"/sub/index.html", "./"},
    };
    for (const auto& c : cases) {
        Calls calls;
        Response res = respond(makeWeb(calls), request("GET", c.target));
        // Every unclean path is answered with 301 before any handler runs.
        EXPECT_EQ(res.status, 301) << c.target;
        ASSERT_TRUE(res.header("Location")) << c.target;
        EXPECT_EQ(*res.header("Location"), c.location) << c.target;
        EXPECT_TRUE(calls.seen.empty());
    }
}

// Files come from pageFiles(), with "/" serving index.html. Names match exactly, so a different
// case, a trailing slash, a subfolder or an unknown file gives the plain-text 404. A 404 still
// carries the CSP but has no Cache-Control.
TEST(PageFiles, ServedFromMemoryWithTheirTypes) {
    Calls calls;
    Web web = makeWeb(calls);
    const std::pair<std::string, std::string> types[] = {
        {"/", "text/html; charset=utf-8"},         {"/style.css", "text/css; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"}, {"/icon.svg", "image/svg+xml"},
        {"/sheet.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& [target, type] : types) {
        Response res = respond(web, request("GET", target));
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(*res.header("Content-Type"), type) << target;
        EXPECT_FALSE(res.body.empty());
    }
    // Any method that passed the guard is answered as GET.
    EXPECT_EQ(respond(web, request("POST", "/app.js", fromPage)).status, 200);

    std::string index;
    for (const auto& f : pageFiles())
        if (f.name == "index.html") index = f.bytes;
    // The query is ignored, and "/" serves index.html's bytes exactly as embedded.
    EXPECT_EQ(respond(web, request("GET", "/?q")).body, index);

    for (const char* missing : {"/nothing.js", "/ui/app.js", "/favicon.ico", "/APP.JS", "/app.js/", "/sub/"}) {
        Response res = respond(web, request("GET", missing));
        EXPECT_EQ(res.status, 404) << missing;
        EXPECT_EQ(res.body, "404 page not found\n");
        EXPECT_EQ(*res.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(res.header("Cache-Control"));
        EXPECT_TRUE(res.header("Content-Security-Policy"));
    }
}

// decide() only classifies a request. A Route carries waits and bodyLimit. Percent escapes are
// decoded first, so "%6cabels" is labels and "%73tart" is start. A request the guard refuses, the
// API fallback, a redirect and a bad escape such as "%zz" give no Route.
TEST(Routes, DecidedOnceOnTheCleanPath) {
    // Where a request runs and what body it takes are decided on the path
    // the router sees, so an escaped name is placed like the plain one.
    struct Case {
        Request req;
        bool routed, waits;
        std::size_t bodyLimit;
    };
    // 2 * 1024 * 1024 = 2,097,152 bytes is the body limit for API POSTs. GET, HEAD and page files,
    // even under POST, get 0.
    const std::size_t full = 2 * 1024 * 1024;
    const Case cases[] = {
        {request("POST", "/api/labels", fromPage), true, true, full},
        {request("GET", "/api/labels?x"), true, true, 0},
        {request("HEAD", "/api/labels"), true, true, 0},
        {request("POST", "/api/%6cabels", fromPage), true, true, full},
        {request("GET", "/api/%6C%61bels"), true, true, 0},
        {request("GET", "/api/state"), true, false, 0},
        {request("POST", "/api/switches", fromPage), true, true, full},
        {request("GET", "/api/switches"), true, false, 0},
        {request("POST", "/api/ports", fromPage), true, false, full},
        {request("POST", "/api/start", fromPage), true, false, full},
        {request("POST", "/api/%73tart", fromPage), true, false, full},
        {request("GET", "/"), true, false, 0},
        {request("POST", "/app.js", fromPage), true, false, 0},
        {request("POST", "/api/labels"), false, false, 0},           // refused by the guard
        {request("PUT", "/api/labels", fromPage), false, false, 0},  // the API fallback
        {request("GET", "/api/./labels"), false, false, 0},          // redirected first
        {request("GET", "/api/labels/"), false, false, 0},
        {request("GET", "/api/%zzlabels"), false, false, 0},
    };
    Calls calls;
    Web web = makeWeb(calls);
    for (const auto& c : cases) {
        Decision decision = web.decide(c.req);
        const Route* route = std::get_if<Route>(&decision);
        ASSERT_EQ(route != nullptr, c.routed) << c.req.method << ' ' << c.req.target;
        if (!route) continue;
        // waits is true only for the labels routes and for saving switches.
        EXPECT_EQ(route->waits, c.waits) << c.req.method << ' ' << c.req.target;
        EXPECT_EQ(route->bodyLimit, c.bodyLimit) << c.req.method << ' ' << c.req.target;
    }
    // No handler ran for any case, since deciding answers nothing.
    EXPECT_TRUE(calls.seen.empty());  // deciding answers nothing
}

}  // namespace
