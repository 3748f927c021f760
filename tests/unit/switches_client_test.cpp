// Reading a switch over UDP from a small agent on loopback that can lose,
// spoil or fake its answers.
#include "switches/client.hpp"
#include "switches/snmp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using snmp::Oid;
using snmp::Value;

// These flags choose how the agent misbehaves, and a default Behaviour gives a well-behaved agent.
struct Behaviour {
    bool silent = false;
    // received starts counting at 1, so odd-numbered datagrams are ignored: each request's first
    // try is lost and its retry is answered.
    bool dropFirstTry = false;  // every other datagram goes unanswered
    bool noise = false;         // before each answer: a stale id, another community, garbage
    bool loop = false;          // GetBulk answers repeat the OID asked for
    // This status is copied into every response, so any non-zero value turns every answer into an
    // error.
    std::int32_t errorStatus = 0;
};

// An SNMP v2c agent on 127.0.0.1 serving a fixed table, on a thread of its own.
class Agent {
public:
    // Binding to port 0 lets the kernel pick a free loopback port. getsockname reads that port
    // back so the client can be pointed at it.
    Agent(std::map<Oid, Value> table, Behaviour behaviour) : table_(std::move(table)), behaviour_(behaviour) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // The thread starts last, after fd_ and port are set, because serve reads both.
        thread_ = std::thread([this] { serve(); });
    }
    // serve checks stop_ at least every 20 ms, so join returns quickly. The socket is closed only
    // after the thread has stopped using it.
    ~Agent() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;
    // Every datagram received is counted, including those dropped or undecodable, so tests can
    // count the client's tries.
    std::atomic<int> received{0};

private:
    void serve() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short poll timeout keeps the loop checking stop_ even when nothing arrives.
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0) continue;
            int count = ++received;
            // The count is taken before any decision, so silent mode still records each try.
            if (behaviour_.silent || (behaviour_.dropFirstTry && count % 2 == 1)) continue;
            // Only requests that decode under the community crew-ro are answered.
            auto request = snmp::decodeV2c(std::span(buffer.data(), static_cast<std::size_t>(n)), "crew-ro");
            if (!request) continue;
            snmp::Pdu answer = respond(*request);
            auto send = [&](const snmp::Bytes& bytes) {
                ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            };
            // Before the real answer, the agent sends three datagrams the client must discard: one
            // with a flipped requestId and a fake sysName, one with the right content under
            // another community, and one cut short by a byte.
            if (behaviour_.noise) {
                snmp::Pdu stale = answer;
                stale.requestId ^= 1;
                stale.bindings = {{Oid{1, 3, 6, 1, 2, 1, 1, 5, 0}, {.kind = Value::Kind::octets, .octets = "fake"}}};
                send(snmp::encodeV2c("crew-ro", stale));
                send(snmp::encodeV2c("crew-rw", answer));
                snmp::Bytes cut = snmp::encodeV2c("crew-ro", answer);
                cut.resize(cut.size() - 1);
                send(cut);
            }
            send(snmp::encodeV2c("crew-ro", answer));
        }
    }

    // A get looks up each OID exactly and answers noSuchObject when it is missing. Every other
    // request is served as GetBulk, where errorIndex carries max-repetitions: each binding gets up
    // to that many successors.
    snmp::Pdu respond(const snmp::Pdu& request) {
        snmp::Pdu answer{.type = snmp::PduType::response, .requestId = request.requestId,
                         .errorStatus = behaviour_.errorStatus};
        for (const auto& binding : request.bindings) {
            if (request.type == snmp::PduType::get) {
                auto found = table_.find(binding.oid);
                answer.bindings.push_back({binding.oid, found != table_.end() ? found->second
                                                                               : Value{.kind = Value::Kind::noSuchObject}});
                continue;
            }
            // upper_bound gives the first OID strictly after the one asked for, which is the next
            // object in the walk.
            auto next = table_.upper_bound(binding.oid);
            for (int i = 0; i < request.errorIndex; ++i) {
                // In loop mode every repetition repeats the asked OID, so a walk never advances.
                if (behaviour_.loop) {
                    answer.bindings.push_back({binding.oid, {.kind = Value::Kind::integer, .number = 1}});
                } else if (next == table_.end()) {
                    // Once the table runs out, one endOfMibView ends this binding's repetitions.
                    answer.bindings.push_back({binding.oid, {.kind = Value::Kind::endOfMibView}});
                    break;
                } else {
                    answer.bindings.push_back({next->first, next->second});
                    ++next;
                }
            }
        }
        return answer;
    }

    std::map<Oid, Value> table_;
    Behaviour behaviour_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Value integer(std::int64_t n) { return {.kind = Value::Kind::integer, .number = n}; }
Value text(std::string s) { return {.kind = Value::Kind::octets, .octets = std::move(s)}; }
Oid with(Oid prefix, const std::vector<std::uint32_t>& index) {
    prefix.insert(prefix.end(), index.begin(), index.end());
    return prefix;
}

// A BRIDGE-MIB switch: camera 2:0:0:0:0:1 on port 1, two MACs on port 2,
// one entry not learned (status self), and the objects around the tables.
std::map<Oid, Value> bridgeSwitch() {
    // These are the forwarding table's port and status columns, the bridge-port-to-ifIndex column
    // and the ifName column. The OID added after ifName lets a walk of ifName end on an object
    // from the next column.
    const Oid fdbPort{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2}, fdbStatus{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 3};
    const Oid ifIndex{1, 3, 6, 1, 2, 1, 17, 1, 4, 1, 2}, ifName{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1};
    std::map<Oid, Value> t = {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, text("a switch")},
        {{1, 3, 6, 1, 2, 1, 1, 5, 0}, text("core-a")},
        {with(ifIndex, {1}), integer(101)},
        {with(ifIndex, {2}), integer(102)},
        {with(ifName, {101}), text("Gi1/0/1")},
        {with(ifName, {102}), text("Gi1/0/2")},
        {{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 2, 101}, integer(0)},  // the next column
    };
    // Each row is a MAC, its bridge port and its status. Three are learned(3), and 2:0:0:0:0:9 is
    // self(4), which the reader drops.
    const std::tuple<std::vector<std::uint32_t>, std::int64_t, std::int64_t> rows[] = {
        {{2, 0, 0, 0, 0, 1}, 1, 3}, {{2, 0, 0, 0, 0, 2}, 2, 3}, {{2, 0, 0, 0, 0, 3}, 2, 3}, {{2, 0, 0, 0, 0, 9}, 1, 4}};
    for (const auto& [mac, port, status] : rows) {
        t[with(fdbPort, mac)] = integer(port);
        t[with(fdbStatus, mac)] = integer(status);
    }
    return t;
}

// Reads one switch with 300 ms tries and two repetitions per GetBulk, so each table takes several
// round trips. The single result is returned.
Result<switches::Tables> read(const Agent& agent) {
    boost::asio::io_context io;
    switches::Timing timing{.tryTimeout = std::chrono::milliseconds(300), .port = agent.port, .maxRepetitions = 2};
    auto results = switches::readSwitches(io, {{"127.0.0.1", "crew-ro"}}, timing);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].has_value());
    return results[0].value_or(Error{"unfinished"});
}

TEST(SwitchClient, ReadsTheTablesThroughLossAndForgeries) {
    // The cases are a plain agent, one that loses every first try, and one that sends noise before
    // each answer. All three must give the same tables.
    const Behaviour cases[] = {{}, {.dropFirstTry = true}, {.noise = true}};
    for (const auto& behaviour : cases) {
        Agent agent(bridgeSwitch(), behaviour);
        auto tables = read(agent);
        ASSERT_TRUE(tables.ok()) << tables.error().message;
        EXPECT_EQ(tables->name, "core-a");
        // Entries come back in MAC order, so index 0 is the camera on port 1 and index 2 is the
        // third MAC, on port 2.
        ASSERT_EQ(tables->learned.size(), 3u);  // not the entry of status "self"
        EXPECT_EQ(tables->learned[0].mac, (switches::Mac{2, 0, 0, 0, 0, 1}));
        EXPECT_EQ(tables->learned[0].bridgePort, 1);
        EXPECT_EQ(tables->learned[2].bridgePort, 2);
        EXPECT_EQ(tables->ifIndex, (std::map<std::int64_t, std::int64_t>{{1, 101}, {2, 102}}));
        EXPECT_EQ(tables->ifName, (std::map<std::int64_t, std::string>{{101, "Gi1/0/1"}, {102, "Gi1/0/2"}}));
    }
}

// Each behaviour must fail with exactly this message.
TEST(SwitchClient, FailuresGetTheirMessages) {
    struct Case {
        Behaviour behaviour;
        std::string message;
    };
    const Case cases[] = {
        {{.silent = true}, std::string(switches::noAnswerMessage)},
        {{.errorStatus = 5}, "交换机回答说出错了（错误号 5）。看看这个团体名能不能读交换机的表。"},
        // Tables that never move on end their walks, empty.
        {{.loop = true}, std::string(switches::noForwardingTableMessage)},
    };
    for (const auto& c : cases) {
        Agent agent(bridgeSwitch(), c.behaviour);
        auto tables = read(agent);
        ASSERT_FALSE(tables.ok()) << c.message;
        EXPECT_EQ(tables.error().message, c.message);
        if (c.behaviour.silent) {
            // A silent agent sees the first try and one retry before the read gives up.
            EXPECT_EQ(agent.received, 2);  // two tries, no more
        }
    }
}

}  // namespace
