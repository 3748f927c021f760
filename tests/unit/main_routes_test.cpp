// The API routes: the engine's over an engine whose probes never answer,
// the label book's over a store on a real folder; every status and message
// each can answer.
#include "main/routes.hpp"
#include "monitor_fake.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The route handlers are called directly here, so no guard checks the missing headers.
Request postStart(std::string body) {
    Request r;
    r.method = "POST";
    r.target = "/api/start";
    r.body = std::move(body);
    return r;
}

TEST(StateRoutes, AnswerEveryStatusAndMessage) {
    IdleMonitor idle;
    Monitor& monitor = idle.monitor;
    Response res;
    // The state answer is stateJson() followed by a newline, served as UTF-8 JSON.
    serveState(monitor, Request{.method = "GET", .target = "/api/state"}, res);
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(res.header("Content-Type"));
    EXPECT_EQ(*res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.content(), monitor.stateJson() + "\n");

    const std::string unreadable = R"({"error":"IP 没填好，请照示例再填一次"})"
                                   "\n";
    // An extra field, broken JSON, trailing text, an array, a port given as a string and an empty
    // body all get the same 400 message.
    for (std::string body : {R"({"mode":"range","extra":1})", "{", R"({"mode":"range"} x)", "[]", R"({"port":"1"})",
                             ""}) {
        Response r;
        serveStart(monitor, postStart(body), r);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, unreadable) << body;
    }
    Request huge = postStart(R"({"mode":"range"})");
    // A body flagged as too large gets the same message, and no session starts, so the session
    // stays 0.
    huge.bodyTooLarge = true;
    Response r1;
    serveStart(monitor, huge, r1);
    EXPECT_EQ(r1.body, unreadable);
    EXPECT_EQ(monitor.snapshot().session, 0);

    Response r2;
    serveStart(monitor, postStart(R"({"mode":"range","start":"10.0.0.2","end":"10.0.0.1","method":"icmp"})"), r2);
    EXPECT_EQ(r2.status, 400);
    EXPECT_EQ(r2.body, R"({"error":"开头放小号，结尾放大号"})"
                       "\n");

    Response r3;
    // A valid range starts session 1 and answers "true".
    serveStart(monitor, postStart(R"({"mode":"range","start":"10.0.0.1","end":"10.0.0.2","method":"tcp","port":554})"), r3);
    EXPECT_EQ(r3.status, 200);
    EXPECT_EQ(r3.body, "true\n");
    EXPECT_EQ(monitor.snapshot().session, 1);

    Response r4;
    // A second start while running is refused, and the running session is kept.
    serveStart(monitor, postStart(R"({"mode":"range","start":"10.0.0.1","end":"10.0.0.2","method":"tcp","port":554})"), r4);
    EXPECT_EQ(r4.status, 400);
    EXPECT_EQ(r4.body, R"({"error":"正在找线。要换 IP，请先点“停止找线”"})"
                       "\n");

    // Stop ignores its body. It answers "true" twice, so stopping an already stopped engine is
    // still 200.
    for (int i = 0; i < 2; ++i) {
        Response r5;
        serveStop(monitor, Request{.method = "POST", .target = "/api/stop", .body = "junk"}, r5);
        EXPECT_EQ(r5.status, 200);
        EXPECT_EQ(r5.body, "true\n");
    }
    EXPECT_FALSE(monitor.snapshot().running);
}

class LabelRoutes : public TempFolder {
protected:
    // open() returns nullptr after reporting a failure, which is why each test asserts on the
    // pointer.
    std::unique_ptr<LabelStore> open() {
        auto store = openLabelStore(root);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message);
        return store.ok() ? std::move(*store) : nullptr;
    }
};

Request post(std::string body) {
    return Request{.method = "POST", .target = "/api/labels", .headers = {}, .body = std::move(body)};
}

std::string errorOf(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// The cases share one store and run in order. The version is "" until the seventh case saves, so
// "0123" is stale before that and "" is stale after. Checks are ordered: a body that cannot be
// read, then missing rows, then a bad row, then the version.
TEST_F(LabelRoutes, HandlersAnswerWithStatusesAndMessages) {
    auto disk = open();
    ASSERT_TRUE(disk);
    // Written as the service writes it, so the stored book reads back byte for byte.
    const std::string row =
        R"({"192.168.1.9":{"sw":"S1","port":"01","note":"\u003c门\u003e","rev":"","dirty":true,"at":7}})";
    struct Case {
        std::string body;
        int status;
        std::string answer;  // empty: the stored book
    };
    const Case cases[] = {
        {"{\"version\":\"\",\"rows\":{}} x", 400, errorOf(unreadableBodyMessage)},
        {R"({"version":"","rows":{"192.168.1.9":{"sw":"S","port":"1","colour":"red"}}})", 400,
         errorOf(unreadableBodyMessage)},
        {R"({"version":""})", 400, errorOf(rowsMissingMessage)},
        {R"({"version":"","rows":null})", 400, errorOf(rowsMissingMessage)},
        {R"({"version":"","rows":{"8.8.8.8":{"sw":"S","port":"1"}}})", 400, errorOf(badRowMessage)},
        {R"({"version":"0123","rows":{}})", 409, errorOf(staleVersionMessage)},
        {"{\"version\":\"\",\"rows\":" + row + "}", 200, ""},
        {"{\"version\":\"\",\"rows\":{}}", 409, errorOf(staleVersionMessage)},
    };
    for (const Case& c : cases) {
        Response res;
        saveLabels(*disk, post(c.body), res);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(*res.header("Content-Type"), "application/json; charset=utf-8");
        // A successful save answers with the stored book exactly as labelsFileText writes it.
        // Every failure answers with its message as JSON.
        EXPECT_EQ(res.body, c.answer.empty() ? labelsFileText(disk->lock().book()) : c.answer) << c.body;
    }
    std::string version = disk->lock().book().version;
    EXPECT_EQ(disk->lock().book().rows->at("192.168.1.9").note, "<门>");

    Response read;
    serveLabels(*disk, Request{.method = "GET", .target = "/api/labels"}, read);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "{\"version\":\"" + version + "\",\"rows\":" + row + "}\n");

    // The same rows again still make a new version; an empty book empties it.
    Response same, emptied;
    // Saving unchanged rows under the current version still succeeds and issues a new version.
    saveLabels(*disk, post("{\"version\":\"" + version + "\",\"rows\":" + row + "}"), same);
    ASSERT_EQ(same.status, 200);
    std::string next = disk->lock().book().version;
    EXPECT_NE(next, version);
    saveLabels(*disk, post("{\"version\":\"" + next + "\",\"rows\":{}}"), emptied);
    EXPECT_EQ(emptied.status, 200);
    EXPECT_TRUE(disk->lock().book().rows->empty());
}

TEST_F(LabelRoutes, FailedSaveAnswers500AndKeepsTheVersion) {
    auto disk = open();
    ASSERT_TRUE(disk);
    // The save then fails on disk. It answers 500, and the version in memory stays "", so the book
    // is left as it was.
    fs::create_directories(disk->path() / "inside");  // the rename cannot replace it
    Response res;
    saveLabels(*disk, post(R"({"version":"","rows":{}})"), res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, errorOf(notSavedMessage));
    EXPECT_EQ(disk->lock().book().version, "");
}

}  // namespace
