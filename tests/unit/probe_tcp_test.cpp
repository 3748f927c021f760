// The TCP test on the loopback address: an open port, a refused one,
// a connect that hangs until the time-out, and one cut short by a stop.
#include "probe/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every case runs on both ways of watching a connect: the shared set of
// attempts, and each socket on its own.
using TcpTest = ProbeResult (*)(const SessionContext&, Address, std::uint16_t);
class ProbeTcp : public ::testing::TestWithParam<TcpTest> {
protected:
    static ProbeResult tcpProbe(const SessionContext& context, std::string_view address, int port) {
        return GetParam()(context, parseAddress(address).value(), static_cast<std::uint16_t>(port));
    }
};

ProbeResult onItsOwn(const SessionContext& context, Address address, std::uint16_t port) {
    return waitForResult([&](ProbeDone done) { startTcpProbeOnItsOwn(context, address, port, std::move(done)); });
}

// A listening socket on 127.0.0.1 with the given backlog; closed at the end.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, backlog);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST_P(ProbeTcp, OpenPortAnswers) {
    Listener l(16);
    SessionContext c;
    auto t0 = Clock::now();
    ProbeResult r = tcpProbe(c, "127.0.0.1", l.port);
    EXPECT_TRUE(r.up);
    EXPECT_FALSE(r.error);
    EXPECT_LT(Clock::now() - t0, 300ms);
}

TEST_P(ProbeTcp, ClosedPortIsNoAnswerAtOnce) {
    int port;
    {
        Listener l(1);
        port = l.port;
    }
    SessionContext c;
    auto t0 = Clock::now();
    ProbeResult r = tcpProbe(c, "127.0.0.1", port);
    EXPECT_FALSE(r.up);
    EXPECT_FALSE(r.error);
    EXPECT_LT(Clock::now() - t0, 200ms);
}

// A listener whose accept queue is full drops further SYNs, so a connect
// to it hangs: the probe's time-out and cancellation can be seen.
struct FullListener : Listener {
    std::vector<int> clients;
    FullListener() : Listener(0) {
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<unsigned short>(port));
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(c);
        }
        std::this_thread::sleep_for(20ms);
    }
    ~FullListener() {
        for (int c : clients) ::close(c);
    }
};

TEST_P(ProbeTcp, SilentAddressTimesOutAfter700ms) {
    FullListener l;
    SessionContext c;
    auto t0 = Clock::now();
    ProbeResult r = tcpProbe(c, "127.0.0.1", l.port);
    auto took = Clock::now() - t0;
    if (r.up) GTEST_SKIP() << "this kernel accepted past the backlog";
    EXPECT_FALSE(r.error);
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 1500ms);
}

TEST_P(ProbeTcp, StopCutsTheAttemptShort) {
    FullListener l;
    SessionContext c;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        c.cancel();
    });
    auto t0 = Clock::now();
    ProbeResult r = tcpProbe(c, "127.0.0.1", l.port);
    auto took = Clock::now() - t0;
    stopper.join();
    if (r.up) GTEST_SKIP() << "this kernel accepted past the backlog";
    EXPECT_FALSE(r.error);
    EXPECT_LT(took, 300ms);
    // An already stopped session makes no attempt at all.
    t0 = Clock::now();
    EXPECT_FALSE(tcpProbe(c, "127.0.0.1", l.port).up);
    EXPECT_LT(Clock::now() - t0, 50ms);
}

// Sockets may be used again from one attempt to the next, so an attempt's
// end must never show in a later one: answered, refused and cut-short
// attempts in turn, then many at once.
TEST_P(ProbeTcp, EachAttemptShowsOnlyItsOwnEnd) {
    Listener open(1024);
    int closedPort;
    {
        Listener gone(1);
        closedPort = gone.port;
    }
    FullListener hung;
    SessionContext live;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(tcpProbe(live, "127.0.0.1", open.port).up);
        EXPECT_FALSE(tcpProbe(live, "127.0.0.1", closedPort).up);
        if (i % 8 == 0) {
            SessionContext stopped;
            std::thread stopper([&] {
                std::this_thread::sleep_for(20ms);
                stopped.cancel();
            });
            EXPECT_FALSE(tcpProbe(stopped, "127.0.0.1", hung.port).up);
            stopper.join();
        }
    }

    constexpr int many = 150;
    std::vector<std::promise<ProbeResult>> results(many);
    auto start = GetParam() == &::tcpProbe ? &startTcpProbe : &startTcpProbeOnItsOwn;
    for (int i = 0; i < many; ++i)
        start(live, 0x7F000001, static_cast<std::uint16_t>(i % 3 == 0 ? closedPort : open.port),
              [&results, i](ProbeResult r) { results[i].set_value(r); });
    for (int i = 0; i < many; ++i) EXPECT_EQ(results[i].get_future().get().up, i % 3 != 0) << i;
}

TEST_P(ProbeTcp, PortZeroIsNoAnswer) {
    SessionContext c;
    EXPECT_FALSE(tcpProbe(c, "127.0.0.1", 0).up);
}

INSTANTIATE_TEST_SUITE_P(Watch, ProbeTcp, ::testing::Values(&::tcpProbe, &onItsOwn),
                         [](const auto& info) { return info.index == 0 ? "Shared" : "OnItsOwn"; });

}  // namespace
