// The ICMP test over a fake echo layer, made both ways (waiting, and
// started with the outcome handed over later from another thread): the
// outcome mapping, the request bytes, and the handle closed on every path.
// Then the real layer of this platform on the loopback address.
#include "probe/native.hpp"
#include "probe/ping.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

constexpr Address loopback = 0x7F000001;

struct FakeLayer {
    static inline bool openFails = false;
    static inline echo::Outcome outcome = echo::Outcome::reply;
    static inline int opened = 0, closed = 0, sent = 0;
    static inline Address destination = 0;
    static inline std::array<unsigned char, 8> data{};
    static inline std::chrono::milliseconds timeout{};

    static echo::Handle* open() {
        if (openFails) return nullptr;
        ++opened;
        return reinterpret_cast<echo::Handle*>(&opened);
    }
    static echo::Outcome send(echo::Handle*, Address d, const std::array<unsigned char, 8>& bytes,
                              std::chrono::milliseconds t) {
        ++sent;
        destination = d;
        data = bytes;
        timeout = t;
        return outcome;
    }
    static void start(echo::Handle* h, Address d, const std::array<unsigned char, 8>& bytes,
                      std::chrono::milliseconds t, std::function<void(echo::Outcome)> done) {
        const echo::Outcome result = send(h, d, bytes, t);
        std::thread([result, done = std::move(done)] { done(result); }).detach();
    }
    static void close(echo::Handle* h) {
        EXPECT_EQ(h, reinterpret_cast<echo::Handle*>(&opened));
        ++closed;
    }
    static void reset() {
        openFails = false;
        outcome = echo::Outcome::reply;
        opened = closed = sent = 0;
    }
    static inline const echo::Layer layer{open, send, close, start};
};

// The two ways of making the ICMP test over the fake layer.
class ProbePing : public ::testing::TestWithParam<bool> {
protected:
    static ProbeResult ping(Address address) {
        if (!GetParam()) return pingWith(FakeLayer::layer, address);
        return waitForResult([&](ProbeDone done) { startPingWith(FakeLayer::layer, address, std::move(done)); });
    }
};

struct PingCase {
    echo::Outcome outcome;
    bool up;
    const char* error;  // nullptr: none
};

TEST_P(ProbePing, MapsEveryOutcome) {
    const PingCase cases[] = {
        {echo::Outcome::reply, true, nullptr},
        {echo::Outcome::noReply, false, nullptr},
        {echo::Outcome::otherFailure, false, nullptr},
        {echo::Outcome::accessDenied, false, "电脑没能用常用办法查。请点“换个查法”"},
        {echo::Outcome::invalidParameter, false, "电脑没能用常用办法查。请点“换个查法”"},
        {echo::Outcome::notSupported, false, "电脑没能用常用办法查。请点“换个查法”"},
    };
    for (const auto& c : cases) {
        FakeLayer::reset();
        FakeLayer::outcome = c.outcome;
        ProbeResult r = ping(0xC0A8010A);
        EXPECT_EQ(r.up, c.up);
        EXPECT_EQ(r.error.has_value(), c.error != nullptr);
        if (c.error) {
            EXPECT_EQ(r.error->message, c.error);
        }
        EXPECT_EQ(FakeLayer::opened, 1);
        EXPECT_EQ(FakeLayer::closed, 1);  // on every path
        EXPECT_EQ(FakeLayer::destination, (192u << 24) | (168u << 16) | (1u << 8) | 10u);
        EXPECT_EQ(FakeLayer::timeout, std::chrono::milliseconds(700));
        const std::array<unsigned char, 8> bytes{'Q', 'V', '1', 0, 4, 3, 2, 1};
        EXPECT_EQ(FakeLayer::data, bytes);
    }
}

TEST_P(ProbePing, NoHandleIsTheOtherMessage) {
    FakeLayer::reset();
    FakeLayer::openFails = true;
    ProbeResult r = ping(0x0A000001);
    EXPECT_FALSE(r.up);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "电脑没能发出探测。点“换个查法”，用摄像机已开启的服务来查");
    EXPECT_EQ(FakeLayer::sent, 0);
    EXPECT_EQ(FakeLayer::closed, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProbePing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Started" : "Waiting"; });

TEST(ProbePingMethod, MethodPicksTheTest) {
    // TCP to a closed loopback port answers at once, never with an error.
    SessionContext c;
    const ProbeTarget tcp{.address = loopback, .method = ProbeMethod::tcp, .port = 1};
    EXPECT_FALSE(nativeProbe(c, tcp).up);
    EXPECT_FALSE(nativeProbe(c, tcp).error);
}

// The real layer, on loopback: either it answers (raw socket or an open
// ping group), or it can not open anything and says so.
TEST(ProbePingNative, LoopbackAnswersOrReportsNoHandle) {
    ProbeResult r = ::ping(loopback);
    if (!r.up) {
        ASSERT_TRUE(r.error) << "loopback did not answer";
        EXPECT_EQ(r.error->message, noEchoHandle);
        GTEST_SKIP() << "no ICMP socket for this user";
    }
    EXPECT_FALSE(r.error);
    // Concurrent pings never take each other's replies: all answer.
    std::vector<std::future<ProbeResult>> all;
    for (int i = 0; i < 40; ++i) all.push_back(std::async(std::launch::async, [] { return ::ping(loopback); }));
    for (auto& f : all) EXPECT_TRUE(f.get().up);
}

}  // namespace
