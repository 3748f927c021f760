// The ledger's one address driven with plain requests against a real
// SQLite file: login, tokens, sync and its refusals, CORS.
#include "online/ledger_route.hpp"
#include "online/store/sqlite/ledger.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fixed "now" in epoch milliseconds passed to the route, so results never depend on the clock: a
// change sent at t0 + 5 comes back with "at":1800000000005.
constexpr std::int64_t t0 = 1'800'000'000'000;
// One day in milliseconds (86,400,000), so 180 * day is 15,552,000,000 ms, the token lifetime
// probed below.
constexpr std::int64_t day = 24LL * 3600 * 1000;

std::string base64(std::string_view text) {
    // libsodium's encoded length counts a terminating NUL. For the 26-byte "vantoor-crew:correct
    // horse" that is 36 characters plus 1, with one '=' of padding.
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Drops that NUL so the header carries only the 36 base64 characters.
    out.resize(out.size() - 1);
    return out;
}

// Where an answer made later arrives, as a connection would take it:
// `taken` runs at the moment it is given.
struct TakenAnswer : Reply::Receiver {
    // The answer is handed to `taken` on whichever thread delivers it, which for the desk is the
    // desk's own thread.
    explicit TakenAnswer(std::function<void(const Response&)> taken) : taken(std::move(taken)) {}
    // Always reports true, so every answer made later is taken.
    bool begin() override { return true; }
    void deliver(Response res) override { taken(res); }
    std::function<void(const Response&)> taken;
};

// Each test gets a fresh SQLite ledger file under its own temp folder, with one account,
// "vantoor-crew", already set up.
class LedgerRoute : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // If the temp folder could not be made, `root` is unusable, so opening the ledger is not
        // attempted.
        if (HasFatalFailure()) return;
        auto opened = SqliteLedger::open(root / "ledger.db", PasswordCost::minimum());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        ledger = std::move(*opened);
        // The context refers to *ledger, which is why TearDown drops the context before the
        // ledger.
        context = std::make_unique<LedgerContext>(LedgerContext{*ledger, false});
        // Each test then starts with a known account and password.
        ASSERT_TRUE(ledger->setPassword("vantoor-crew", "correct horse").ok());
    }
    void TearDown() override {
        // The context must go first: it still refers to the ledger, which is reset on the next
        // line.
        context.reset();
        ledger.reset();
        TempFolder::TearDown();
    }

    Response send(Request req, std::int64_t now = t0) {
        // Requests built without a Host or peer get one, so every request looks like it came
        // through the same site and, by default, from 203.0.113.7.
        if (!req.header("Host")) req.headers.emplace_back("Host", "ledger.example");
        if (req.peer.empty()) req.peer = "203.0.113.7";
        Response res;
        // serveLedger fills `res` before returning; `now` is the moment used for token expiry and
        // login throttling.
        serveLedger(*context, req, res, now);
        return res;
    }
    static Request post(std::string target, std::string body, std::string auth = {}) {
        Request req{.method = "POST", .target = std::move(target), .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body)};
        // Without `auth` the request carries no Authorization header at all, which is the "no
        // credentials" case.
        if (!auth.empty()) req.headers.emplace_back("Authorization", std::move(auth));
        return req;
    }
    // An empty `peer` falls back to send's default address. Failures are counted per address, so
    // tests that fail often pass their own peer.
    Response login(std::string_view user, std::string_view password, std::string peer = {},
                   std::int64_t now = t0) {
        Request req = post(std::string(ledgerPath) + "?action=login", "{}",
                           "Basic " + base64(std::string(user) + ":" + std::string(password)));
        req.peer = std::move(peer);
        return send(std::move(req), now);
    }
    // Logs in from the default address and turns the 64-hex-digit token in the JSON answer into a
    // "Bearer …" header value. If no token is found it returns an empty string, which the route
    // refuses with 401.
    std::string token(std::string_view user = "vantoor-crew", std::string_view password = "correct horse") {
        Response res = login(user, password);
        EXPECT_EQ(res.status, 200) << res.content();
        std::smatch m;
        // Only exactly 64 lowercase hex digits match, so a token of another shape gives no match.
        std::regex_search(res.body, m, std::regex("\"token\":\"([0-9a-f]{64})\""));
        return m.size() > 1 ? "Bearer " + m[1].str() : std::string();
    }
    Response sync(const std::string& auth, std::int64_t now = t0) {
        Request req{.method = "GET", .target = std::string(ledgerPath), .headers = {{"Authorization", auth}}};
        return send(std::move(req), now);
    }
    Response change(const std::string& auth, std::string changes, std::int64_t now = t0) {
        // Wraps a JSON array as {"changes":[…]}, the body shape the route reads for a change.
        return send(post(std::string(ledgerPath), R"({"changes":)" + changes + "}", auth), now);
    }

    // A login answered later through the context's desk; `taken` gets its answer.
    void loginLater(std::string_view user, std::string_view password, std::string peer,
                    std::function<void(const Response&)> taken) {
        Request req = post(std::string(ledgerPath) + "?action=login", "{}",
                           "Basic " + base64(std::string(user) + ":" + std::string(password)));
        // This path bypasses send, so Host must be added here by hand.
        req.headers.emplace_back("Host", "ledger.example");
        req.peer = std::move(peer);
        // The route is given an empty Response to fill and a Reply wrapping TakenAnswer, so the
        // answer reaches `taken` whenever the desk gets to it.
        serveLedgerLater(*context, req, Response{}, Reply(std::make_shared<TakenAnswer>(std::move(taken))), t0);
    }

    std::unique_ptr<SqliteLedger> ledger;
    std::unique_ptr<LedgerContext> context;
};

TEST_F(LedgerRoute, LoginHandsOutATokenForTheRightPasswordOnly) {
    // A non-ASCII account and password: eight Chinese characters pass the password check, while
    // the five-byte "short" is refused.
    ASSERT_TRUE(ledger->setPassword("工友队", "密码是八个汉字啊").ok());
    struct Case {
        std::string user, password;
        int status;
    } cases[] = {
        {"vantoor-crew", "correct horse", 200},
        {"工友队", "密码是八个汉字啊", 200},
        {"vantoor-crew", "correct horsE", 401},
        {"工友队", "correct horse", 401},
        {"nobody", "correct horse", 401},
    };
    for (const auto& c : cases) {
        // Each case logs in from its own address, so failures from earlier cases are not counted
        // against later ones.
        Response res = login(c.user, c.password, "198.51.100." + std::to_string(&c - cases));
        EXPECT_EQ(res.status, c.status) << c.user;
        EXPECT_EQ(res.header("Content-Type") ? *res.header("Content-Type") : "", "application/json; charset=utf-8");
        if (c.status != 200) {
            // A wrong password and an unknown account get the same body, so a refusal does not
            // reveal which names exist.
            EXPECT_EQ(res.content(), "{\"error\":\"账号或密码不对\"}\n");
        }
    }
    // Malformed credentials are a wrong login, not a crash.
    for (const std::string& auth : std::vector<std::string>{"Basic !!!", "Basic " + base64("no-colon"), "Bearer abc", ""}) {
        // These four failures all come from the default address and stay under the five failures
        // after which an address is held.
        Response res = send(post(std::string(ledgerPath) + "?action=login", "{}", auth));
        EXPECT_EQ(res.status, 401) << auth;
    }
}

TEST_F(LedgerRoute, ATokenEndsAtLogoutExpiryAndPasswordChange) {
    std::string a = token();
    EXPECT_EQ(sync(a).status, 200);
    // Just under 180 days still works; at exactly 180 days the token is refused, so the end is
    // exclusive.
    EXPECT_EQ(sync(a, t0 + 180 * day - 1).status, 200);
    EXPECT_EQ(sync(a, t0 + 180 * day).status, 401);

    EXPECT_EQ(send(post(std::string(ledgerPath) + "?action=logout", "{}", a)).status, 200);
    EXPECT_EQ(sync(a).status, 401);
    // A revoked token gets the same "login expired" message as one that ran out.
    EXPECT_EQ(sync(a).content(), "{\"error\":\"登录已过期，请重新登录\"}\n");

    std::string b = token(), c = token();
    // Changing the password ends every token of the account, b and c alike.
    ASSERT_TRUE(ledger->setPassword("vantoor-crew", "another horse").ok());
    EXPECT_EQ(sync(b).status, 401);
    EXPECT_EQ(sync(c).status, 401);
    EXPECT_EQ(login("vantoor-crew", "correct horse").status, 401);
    EXPECT_EQ(sync(token("vantoor-crew", "another horse")).status, 200);

    EXPECT_EQ(sync("").status, 401);
    // A token of the right shape that was never issued is refused like any other.
    EXPECT_EQ(sync("Bearer " + std::string(64, '0')).status, 401);
}

TEST_F(LedgerRoute, ChangesApplyOnTheCurrentRevisionOnly) {
    std::string auth = token();
    // An account with no rows answers with an empty object, not a missing field.
    EXPECT_EQ(sync(auth).content(), "{\"rows\":{}}\n");

    Response first = change(auth, R"([{"ip":"192.168.1.9","sw":"A","port":"1","note":"<门口>","base":""},
                                      {"ip":"192.168.1.10","sw":"B","port":"02","note":"","base":""}])", t0 + 5);
    ASSERT_EQ(first.status, 200) << first.content();
    EXPECT_EQ(first.content(),
              R"({"rows":{"192.168.1.10":{"sw":"B","port":"02","note":"","rev":"2","dirty":false,"at":1800000000005},)"
              R"("192.168.1.9":{"sw":"A","port":"1","note":"\u003c门口\u003e","rev":"1","dirty":false,"at":1800000000005}}})"
              "\n");

    // A stale base leaves the ledger's row; the current one makes a new revision.
    Response second = change(auth, R"([{"ip":"192.168.1.9","sw":"X","port":"1","note":"","base":""},
                                       {"ip":"192.168.1.10","sw":"C","port":"02","note":"","base":"2"}])", t0 + 9);
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.content().find(R"("192.168.1.9":{"sw":"A","port":"1","note":"\u003c门口\u003e","rev":"1","dirty":false,"at":1800000000005})"),
              std::string::npos);
    EXPECT_NE(second.content().find(R"("192.168.1.10":{"sw":"C","port":"02","note":"","rev":"3","dirty":false,"at":1800000000009})"),
              std::string::npos);
    // The answer to a change is the whole book, identical to what a sync then returns.
    EXPECT_EQ(sync(auth).content(), second.content());
}

TEST_F(LedgerRoute, ABatchWithABadChangeIsRefusedWhole) {
    std::string auth = token();
    // A row that is valid on its own; where it starts a batch, the later bad row must still keep
    // it out.
    const std::string good = R"({"ip":"10.0.0.1","sw":"A","port":"1","note":"","base":""})";
    struct Case {
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {R"({"changes":[)" + good + R"(,{"ip":"8.8.8.8","sw":"A","port":"1","note":"","base":""}]})", 400,
         "8.8.8.8：请检查 IP、交换机名字、插孔号和位置"},
        {R"({"changes":[)" + good + R"(,{"ip":"10.0.0.2","sw":"　","port":"1","note":"","base":""}]})", 400,
         "10.0.0.2：请检查 IP、交换机名字、插孔号和位置"},
        {R"({"changes":[{"ip":"10.0.0.3","sw":"A","port":"1","note":")" + std::string(129, 'n') +
             R"(","base":""}]})",
         400, "10.0.0.3：请检查 IP、交换机名字、插孔号和位置"},
        {R"({"changes":[{"ip":"10.0.0.1","sw":"A","port":"1","note":"","base":"","dirty":true}]})", 400,
         "这次的请求没有读出来，请再试一次"},
        {R"({"changes":[]} {})", 400, "这次的请求没有读出来，请再试一次"},
        {R"({"changes":{}})", 400, "这次的请求没有读出来，请再试一次"},
        {"", 400, "这次的请求没有读出来，请再试一次"},
    };
    for (const auto& c : cases) {
        Response res = send(post(std::string(ledgerPath), c.body, auth));
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.content(), "{\"error\":\"" + c.message + "\"}\n") << c.body;
    }
    // None of the batches saved anything, not even their valid first rows.
    EXPECT_EQ(sync(auth).content(), "{\"rows\":{}}\n");
}

TEST_F(LedgerRoute, TheBookNeverOutgrowsWhatTheLocalStoreTakes) {
    std::string auth = token();
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    auto batch = [](int from, int count, const std::string& sw, const std::string& note) {
        std::string out = "[";
        for (int i = from; i < from + count; ++i) {
            if (i > from) out += ',';
            out += R"({"ip":"10.0.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) + R"(","sw":")" + sw +
                   R"(","port":"1","note":")" + note + R"(","base":""})";
        }
        return out + "]";
    };
    // No more rows than the local store takes.
    ASSERT_EQ(change(auth, batch(0, 3000, "S", "")).status, 200);
    // 3000 rows plus 1097 would make 4097, one over the 4096-row limit. 1096 reaches exactly 4096
    // and is accepted.
    Response tooMany = change(auth, batch(3000, 1097, "S", ""));
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(tooMany.content(), "{\"error\":\"网上的记录会超过 4096 条，这次的修改没有存\"}\n");
    EXPECT_EQ(change(auth, batch(3000, 1096, "S", "")).status, 200);

    // No larger a book: rows of long Chinese texts (about 600 bytes each) pass
    // 2 MiB somewhere after 3400 rows.
    ASSERT_TRUE(ledger->setPassword("second-crew", "correct horse").ok());
    // A second account starts from an empty book, away from the first account's 4096 rows.
    std::string other = token("second-crew");
    // Sixty-four and 128 three-byte characters give about 576 bytes of text per row.
    const std::string sw = repeat("交", 64), note = repeat("门", 128);
    ASSERT_EQ(change(other, batch(0, 2000, sw, note)).status, 200);
    const std::size_t before = sync(other).content().size();
    // At about 600 bytes a row, 3500 rows make roughly 2.1 MB, over the 2,097,152-byte limit,
    // while 3000 rows make about 1.8 MB and pass.
    Response tooLarge = change(other, batch(2000, 1500, sw, note));
    EXPECT_EQ(tooLarge.status, 400);
    EXPECT_EQ(tooLarge.content(), "{\"error\":\"网上的记录会超过 2 MB，这次的修改没有存。请把位置写短一些\"}\n");
    // The refused batch leaves the book exactly as large as before.
    EXPECT_EQ(sync(other).content().size(), before);
    EXPECT_EQ(change(other, batch(2000, 1000, sw, note)).status, 200);
}

TEST_F(LedgerRoute, AccountsKeepTheirOwnRows) {
    ASSERT_TRUE(ledger->setPassword("second-crew", "correct horse").ok());
    std::string a = token(), b = token("second-crew");
    ASSERT_EQ(change(a, R"([{"ip":"10.1.1.1","sw":"A","port":"1","note":"","base":""}])").status, 200);
    // The same IP in a second account is stored on its own and does not overwrite the first
    // account's row.
    ASSERT_EQ(change(b, R"([{"ip":"10.1.1.1","sw":"B","port":"2","note":"","base":""}])").status, 200);
    EXPECT_NE(sync(a).content().find(R"("sw":"A","port":"1")"), std::string::npos);
    EXPECT_NE(sync(b).content().find(R"("sw":"B","port":"2")"), std::string::npos);
    // Syncing one account never returns rows that belong to another.
    EXPECT_EQ(sync(b).content().find(R"("sw":"A")"), std::string::npos);
}

TEST_F(LedgerRoute, OnlyTheLocalPageGetsCors) {
    auto withOrigin = [](Request req, std::string origin) {
        req.headers.push_back({std::string("Origin"), std::move(origin)});
        return req;
    };
    // The preflight carries no Authorization header and is still answered.
    Request preflight{.method = "OPTIONS", .target = std::string(ledgerPath)};
    Response local = send(withOrigin(preflight, "http://127.0.0.1:17671"));
    EXPECT_EQ(local.status, 204);
    EXPECT_EQ(*local.header("Access-Control-Allow-Origin"), "http://127.0.0.1:17671");
    EXPECT_EQ(*local.header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(*local.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_TRUE(local.header("Access-Control-Max-Age"));

    std::string auth = token();
    const std::string body = R"({"changes":[]})";
    struct Case {
        std::string origin;
        int postStatus;
        bool cors;
    } cases[] = {
        {"http://127.0.0.1:17671", 200, true},
        {"https://ledger.example", 200, false},  // the online entry page itself
        {"https://evil.example", 403, false},
        {"null", 403, false},
        {"http://localhost:17671", 403, false},
    };
    for (const auto& c : cases) {
        Response p = send(withOrigin(post(std::string(ledgerPath), body, auth), c.origin));
        EXPECT_EQ(p.status, c.postStatus) << c.origin;
        // GETs answer 200 whatever the origin; foreign origins only miss the CORS headers, whereas
        // their POSTs are refused with 403.
        Response g = send(withOrigin(Request{.method = "GET", .target = std::string(ledgerPath),
                                             .headers = {{"Authorization", auth}}},
                                     c.origin));
        EXPECT_EQ(g.status, 200) << c.origin;
        for (const Response* r : {&p, &g})
            EXPECT_EQ(r->header("Access-Control-Allow-Origin") != nullptr, c.cors) << c.origin;
    }
    // A preflight from a foreign origin is refused outright, with no Allow-Origin header.
    Response foreignPreflight = send(withOrigin(preflight, "https://evil.example"));
    EXPECT_EQ(foreignPreflight.status, 403);
    EXPECT_FALSE(foreignPreflight.header("Access-Control-Allow-Origin"));
}

// Wrong methods give 405, an unknown action 400 and a non-JSON content type 415, each still with a
// JSON error body.
TEST_F(LedgerRoute, WrongMethodsAndActionsAreRefusedInJson) {
    std::string auth = token();
    struct Case {
        std::string method, target, type;
        int status;
    } cases[] = {
        {"PUT", std::string(ledgerPath), "application/json", 405},
        {"DELETE", std::string(ledgerPath), "application/json", 405},
        {"GET", std::string(ledgerPath) + "?action=login", "", 405},
        {"POST", std::string(ledgerPath) + "?action=drop", "application/json", 400},
        {"POST", std::string(ledgerPath), "text/plain", 415},
    };
    for (const auto& c : cases) {
        Request req{.method = c.method, .target = c.target, .headers = {{"Authorization", auth}},
                    .body = R"({"changes":[]})"};
        // The GET-login case sends no Content-Type, so only the method decides its refusal.
        if (!c.type.empty()) req.headers.emplace_back("Content-Type", c.type);
        Response res = send(std::move(req));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_TRUE(res.content().starts_with("{\"error\":\"")) << res.content();
    }
}

TEST_F(LedgerRoute, GuessingIsSlowedPerAddressAndPerAccount) {
    // One address: a handful of tries, then a wait that a right password does not cut short.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("vantoor-crew", "wrong", "198.51.100.1").status, 401) << i;
    Response held = login("vantoor-crew", "correct horse", "198.51.100.1");
    EXPECT_EQ(held.status, 429);
    // Retry-After is given in seconds, 60 after the fifth failure.
    EXPECT_EQ(*held.header("Retry-After"), "60");
    EXPECT_EQ(held.content(), "{\"error\":\"密码错的次数太多，请 1 分钟后再试\"}\n");
    // The wait grows with each further failure.
    EXPECT_EQ(login("vantoor-crew", "wrong", "198.51.100.1", t0 + 60'000).status, 401);
    EXPECT_EQ(login("vantoor-crew", "correct horse", "198.51.100.1", t0 + 60'000 + 119'000).status, 429);
    EXPECT_EQ(login("vantoor-crew", "correct horse", "198.51.100.1", t0 + 60'000 + 120'000).status, 200);

    // Many addresses: the account holds back the addresses that guessed for
    // the rest of the minute, no longer; the address that logged in before
    // is not held back; an address with no failures is let through, one
    // per spacing, so that fresh addresses buy few guesses.
    const std::int64_t t1 = t0 + 10 * 60'000;
    // Eleven addresses fail once each at the same instant; the twelfth failure, one second later,
    // is held by the account and not by its address.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(login("vantoor-crew", "wrong", "192.0.2." + std::to_string(i), t1).status, 401);
    EXPECT_EQ(login("vantoor-crew", "wrong", "192.0.2.99", t1).status, 401);
    EXPECT_EQ(login("vantoor-crew", "wrong", "192.0.2.98", t1 + 1'000).status, 429);
    // An address that guessed stays held for the rest of that minute, even with the right
    // password.
    EXPECT_EQ(login("vantoor-crew", "correct horse", "192.0.2.99", t1 + 30'000).status, 429);
    // A fresh address is let through at 30 s, but another fresh one a second later is held,
    // because the spacing between strangers is more than a second.
    EXPECT_EQ(login("vantoor-crew", "correct horse", "203.0.113.50", t1 + 30'000).status, 200);
    EXPECT_EQ(login("vantoor-crew", "correct horse", "203.0.113.51", t1 + 31'000).status, 429);
    // An address that logged in earlier is not held back by the account's hold.
    EXPECT_EQ(login("vantoor-crew", "correct horse", "198.51.100.1", t1 + 31'000).status, 200);
    // A minute after the failures, the guessing address gets in again.
    EXPECT_EQ(login("vantoor-crew", "correct horse", "192.0.2.99", t1 + 60'000).status, 200);
}

TEST_F(LedgerRoute, ASuccessForgivesOnlyItsOwnAccountAndAddress) {
    ASSERT_TRUE(ledger->setPassword("second-crew", "correct horse").ok());
    const std::string guesser = "198.51.100.20";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("vantoor-crew", "wrong", guesser).status, 401) << i;
    // Logging in to its own account does not wipe the guesses at another.
    EXPECT_EQ(login("second-crew", "correct horse", guesser).status, 200);
    EXPECT_EQ(login("vantoor-crew", "wrong", guesser).status, 401);
    EXPECT_EQ(login("vantoor-crew", "correct horse", guesser).status, 429);
    // Names no account can have are refused before they are counted.
    const std::string other = "198.51.100.21";
    // Names of 65 characters fail the account name check before any counting, so twelve tries
    // leave this address free to log in.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(login(std::string(65, 'n'), "wrong", other).status, 401) << i;
    EXPECT_EQ(login("vantoor-crew", "correct horse", other).status, 200);
}

TEST_F(LedgerRoute, ALoginCheckedOnTheDeskIsCountedBeforeItsAnswerLeaves) {
    LoginDesk desk;
    // With a desk set, serveLedgerLater queues the password check on the desk's thread instead of
    // answering at once.
    context->desk = &desk;
    const std::string guesser = "198.51.100.40";
    for (int i = 0; i < 5; ++i) {
        std::promise<std::pair<int, int>> answered;
        // `last` is captured by value. The nested login runs on the desk's thread without the
        // desk, because send calls serveLedger directly.
        loginLater("vantoor-crew", "wrong", guesser, [&, last = i == 4](const Response& res) {
            // The client's next try may come the moment the answer is out:
            // after the fifth failure it finds the address held.
            int next = last ? login("vantoor-crew", "correct horse", guesser).status : 0;
            answered.set_value({res.status, next});
        });
        // The test thread blocks until the desk has delivered this answer, so the five logins run
        // one after another.
        auto [status, next] = answered.get_future().get();
        EXPECT_EQ(status, 401) << i;
        if (i == 4) {
            EXPECT_EQ(next, 429);
        }
    }
}

TEST_F(LedgerRoute, LoginsDroppedFromTheDeskLeaveNoAttemptInFlight) {
    // The desk's own bounds (16 queued, 16 per client) are above the nine logins sent, so only the
    // route's own in-flight limit can refuse one.
    LoginDesk desk({.queued = 16, .perClient = 16});
    context->desk = &desk;
    // The desk's thread held busy, so that the logins wait in its queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The holder runs on the desk's thread until `release` is set, so every login submitted after
    // it has to wait in the queue.
    ASSERT_EQ(desk.submit("holder", true, [released] { released.wait(); }, [] {}), LoginDesk::Admit::queued);

    const std::string crowd = "198.51.100.41";
    std::mutex mutex;
    std::vector<int> statuses;
    auto take = [&](const Response& res) {
        std::lock_guard hold(mutex);
        statuses.push_back(res.status);
    };
    // As many as the limiter lets one address have in flight, then one more.
    for (int i = 0; i < 9; ++i) loginLater("vantoor-crew", "correct horse", crowd, take);
    {
        std::lock_guard hold(mutex);
        // Eight logins are queued and unanswered. The ninth is answered 429 at once, before it
        // reaches the desk.
        EXPECT_EQ(statuses, std::vector<int>{429});
    }
    // A stop drops what waits (answered 503) while the holder still runs.
    std::thread closing([&] { desk.close(); });
    while (desk.waiting() > 0) std::this_thread::yield();
    release.set_value();
    closing.join();
    {
        std::lock_guard hold(mutex);
        // All eight queued logins were answered 503 by the close, after the earlier 429.
        EXPECT_EQ(statuses, (std::vector<int>{429, 503, 503, 503, 503, 503, 503, 503, 503}));
    }
    // None of the dropped ones is still counted against the address.
    context->desk = nullptr;
    EXPECT_EQ(login("vantoor-crew", "correct horse", crowd).status, 200);
}

TEST_F(LedgerRoute, BasicCredentialsAreStrictBase64) {
    const std::string good = base64("vantoor-crew:correct horse");  // 26 bytes: one '=' of padding
    std::string looseBits = good;
    // With one '=' of padding, the last character before it carries two bits beyond the 16 data
    // bits; this edit sets them, which strict decoding refuses.
    looseBits[looseBits.size() - 2] += 1;  // the bits past the last byte are no longer zero
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {"Basic " + good, 200},
        {"basic  " + good + " ", 200},
        {"Basic " + good.substr(0, good.size() - 1), 401},  // padding left off
        {"Basic " + good + "=", 401},
        {"Basic " + good + "AAAA", 401},
        {"Basic " + good.substr(0, 8) + " " + good.substr(8), 401},
        {"Basic " + good.substr(0, 8) + "\xc3\xa9" + good.substr(10), 401},
        {"Basic " + good.substr(0, 8) + "-_" + good.substr(10), 401},  // the URL-safe alphabet
        {"Basic " + looseBits, 401},
    };
    for (const auto& c : cases) {
        Request req = post(std::string(ledgerPath) + "?action=login", "{}", c.header);
        // There are seven failing cases, more than the five failures one address is allowed, so
        // each case uses its own address.
        req.peer = "198.51.100." + std::to_string(30 + (&c - cases));
        EXPECT_EQ(send(std::move(req)).status, c.status) << c.header;
    }
}

TEST(ClientAddress, TheProxysLastEntryCountsOnlyFromTheProxy) {
    struct Case {
        std::vector<std::string> forwarded;  // one header line each
        bool behind;
        std::string peer, proxy, address;
    } cases[] = {
        {{}, false, "127.0.0.1", "", "127.0.0.1"},
        {{"198.51.100.4"}, false, "127.0.0.1", "", "127.0.0.1"},
        {{"198.51.100.4"}, true, "127.0.0.1", "", "198.51.100.4"},
        {{"1.2.3.4, 198.51.100.4"}, true, "127.0.0.1", "", "198.51.100.4"},
        {{"1.2.3.4", "5.6.7.8, 198.51.100.5:4711"}, true, "::1", "", "198.51.100.5"},
        {{"[2001:db8::7]:443"}, true, "127.0.0.1", "", "2001:db8::7"},
        {{"2001:db8::8"}, true, "127.0.0.1", "", "2001:db8::8"},
        {{"198.51.100.4"}, true, "203.0.113.9", "", "203.0.113.9"},  // not from the proxy
        {{"198.51.100.4"}, true, "203.0.113.9", "203.0.113.9", "198.51.100.4"},
        {{"198.51.100.4"}, true, "203.0.113.8", "203.0.113.9", "203.0.113.8"},
        {{"not an address"}, true, "127.0.0.1", "", "127.0.0.1"},
        {{"198.51.100.4, "}, true, "127.0.0.1", "", "127.0.0.1"},
        {{}, true, "127.0.0.1", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Request req{.method = "GET", .target = "/", .peer = c.peer};
        for (const std::string& line : c.forwarded) req.headers.emplace_back("x-forwarded-for", line);
        EXPECT_EQ(clientAddress(req, c.behind, c.proxy), c.address) << (c.forwarded.empty() ? "" : c.forwarded.back());
    }
    // IPv6 clients are keyed by their /64 prefix, and IPv4-mapped addresses by their plain IPv4
    // form.
    EXPECT_EQ(clientKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(clientKey("::ffff:198.51.100.4"), "198.51.100.4");
}

TEST(AccountRules, NamesAndPasswordsAreChecked) {
    EXPECT_TRUE(checkAccountName("vantoor-crew").ok());
    EXPECT_TRUE(checkAccountName("工友队").ok());
    // Refused names include the empty name, one with a colon (the separator in Basic credentials),
    // 65 characters, a newline and the invalid UTF-8 byte 0xff.
    for (const std::string& bad : std::vector<std::string>{"", "a:b", std::string(65, 'a'), "a\nb", "\xff"})
        EXPECT_FALSE(checkAccountName(bad).ok()) << bad;
    EXPECT_TRUE(checkPassword("八个汉字的密码啊").ok());
    EXPECT_FALSE(checkPassword("short").ok());
    // Passwords of 1025 bytes are refused, as are ones as short as five characters.
    EXPECT_FALSE(checkPassword(std::string(1025, 'a')).ok());
}

}  // namespace
