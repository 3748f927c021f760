// Reading a switch over UDP from a small agent on loopback that can lose,
// spoil or fake its answers.
#include "switches/bridge_tables.hpp"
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

struct Behaviour {
    bool silent = false;
    bool dropFirstTry = false;  // every other datagram goes unanswered
    bool noise = false;         // before each answer: a stale id, another community, garbage
    bool loop = false;          // GetBulk answers repeat the OID asked for
    std::int32_t errorStatus = 0;
    std::int32_t tooBigAbove = 0;   // tooBig for a GetBulk asking more rows than this
    std::size_t backwardsAt = 0;    // the n-th GetBulk answer has its first two rows swapped
    bool circle = false;            // past the table's end, GetBulk starts again at the column's first row
    Oid errorUnder;                 // genErr for a GetBulk asking inside this subtree
};

// An SNMP v2c agent on 127.0.0.1 serving a fixed table, on a thread of its own.
class FakeSwitch {
public:
    FakeSwitch(std::map<Oid, Value> table, Behaviour behaviour) : table_(std::move(table)), behaviour_(behaviour) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSwitch() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;
    std::atomic<int> received{0};

private:
    void serve() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0) continue;
            int count = ++received;
            if (behaviour_.silent || (behaviour_.dropFirstTry && count % 2 == 1)) continue;
            auto request = snmp::decodeV2c(std::span(buffer.data(), static_cast<std::size_t>(n)), "crew-ro");
            if (!request) continue;
            snmp::Pdu answer = respond(*request);
            auto send = [&](const snmp::Bytes& bytes) {
                ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            };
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

    snmp::Pdu respond(const snmp::Pdu& request) {
        snmp::Pdu answer{.type = snmp::PduType::response, .requestId = request.requestId,
                         .errorStatus = behaviour_.errorStatus};
        if (request.type == snmp::PduType::getBulk) {
            ++bulks_;
            if (behaviour_.tooBigAbove && request.errorIndex > behaviour_.tooBigAbove) {
                answer.errorStatus = snmp::tooBigStatus;
                return answer;
            }
            if (!behaviour_.errorUnder.empty() && !request.bindings.empty() &&
                snmp::within(request.bindings[0].oid, behaviour_.errorUnder)) {
                answer.errorStatus = 5;
                return answer;
            }
        }
        for (const auto& binding : request.bindings) {
            if (request.type == snmp::PduType::get) {
                auto found = table_.find(binding.oid);
                answer.bindings.push_back({binding.oid, found != table_.end() ? found->second
                                                                               : Value{.kind = Value::Kind::noSuchObject}});
                continue;
            }
            auto next = table_.upper_bound(binding.oid);
            for (int i = 0; i < request.errorIndex; ++i) {
                if (behaviour_.loop) {
                    answer.bindings.push_back({binding.oid, {.kind = Value::Kind::integer, .number = 1}});
                } else if (next == table_.end() && behaviour_.circle) {
                    // Back to the first row of the column asked about.
                    Oid column(binding.oid.begin(), binding.oid.begin() + std::min<std::size_t>(binding.oid.size(), 11));
                    next = table_.lower_bound(column);
                } else if (next == table_.end()) {
                    answer.bindings.push_back({binding.oid, {.kind = Value::Kind::endOfMibView}});
                    break;
                } else {
                    answer.bindings.push_back({next->first, next->second});
                    ++next;
                }
            }
            // An agent that walks its table out of order (seen on some
            // switches): two rows of one answer swapped.
            if (bulks_ == behaviour_.backwardsAt && answer.bindings.size() >= 2)
                std::swap(answer.bindings[0], answer.bindings[1]);
        }
        return answer;
    }

    std::map<Oid, Value> table_;
    Behaviour behaviour_;
    std::size_t bulks_ = 0;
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
    const std::tuple<std::vector<std::uint32_t>, std::int64_t, std::int64_t> rows[] = {
        {{2, 0, 0, 0, 0, 1}, 1, 3}, {{2, 0, 0, 0, 0, 2}, 2, 3}, {{2, 0, 0, 0, 0, 3}, 2, 3}, {{2, 0, 0, 0, 0, 9}, 1, 4}};
    for (const auto& [mac, port, status] : rows) {
        t[with(fdbPort, mac)] = integer(port);
        t[with(fdbStatus, mac)] = integer(status);
    }
    return t;
}

struct Read {
    Result<switches::Tables> tables = Error{"unfinished"};
    std::size_t requests = 0;
    bool full = true;
};

Read read(const FakeSwitch& agent, std::int32_t maxRepetitions = 2, switches::ReadPlan plan = {}) {
    boost::asio::io_context io;
    switches::Timing timing{.tryTimeout = std::chrono::milliseconds(300), .tries = 2, .port = agent.port,
                            .maxRepetitions = maxRepetitions};
    Read result;
    int calls = 0;
    switches::readSwitches(io, {{"127.0.0.1", "crew-ro"}}, timing, {plan}, [&](std::size_t i, switches::SwitchRead r) {
        EXPECT_EQ(i, 0u);
        ++calls;
        result = {std::move(r.tables), r.requests, r.full};
    });
    EXPECT_EQ(calls, 1);
    return result;
}

const std::string readInPart(std::string_view why) { return fill(std::string(switches::readInPartMessage), why); }

TEST(SwitchAgent, ReadsTheTablesThroughLossAndForgeries) {
    const Behaviour cases[] = {{}, {.dropFirstTry = true}, {.noise = true}, {.tooBigAbove = 1}};
    for (const auto& behaviour : cases) {
        FakeSwitch agent(bridgeSwitch(), behaviour);
        auto tables = read(agent, 2).tables;
        ASSERT_TRUE(tables.ok()) << tables.error().message;
        EXPECT_EQ(tables->name, "core-a");
        ASSERT_EQ(tables->learned.size(), 3u);  // not the entry of status "self"
        EXPECT_EQ(tables->learned[0].mac, (switches::Mac{2, 0, 0, 0, 0, 1}));
        EXPECT_EQ(tables->learned[0].port, 101);  // bridge port 1's interface
        EXPECT_EQ(tables->learned[0].bridgePort, 1);
        EXPECT_EQ(tables->learned[2].mac, (switches::Mac{2, 0, 0, 0, 0, 3}));
        EXPECT_EQ(tables->learned[2].port, 102);
        EXPECT_EQ(tables->ifName, (std::map<std::int64_t, std::string>{{101, "Gi1/0/1"}, {102, "Gi1/0/2"}}));
        EXPECT_EQ(tables->notes, std::vector<std::string>{});
    }
}

TEST(SwitchAgent, FailuresGetTheirMessages) {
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
        FakeSwitch agent(bridgeSwitch(), c.behaviour);
        auto tables = read(agent).tables;
        ASSERT_FALSE(tables.ok()) << c.message;
        EXPECT_EQ(tables.error().message, c.message);
        if (c.behaviour.silent) {
            EXPECT_EQ(agent.received, 2);  // two tries, no more
        }
    }
}

// Walks that meet a real agent's quirks keep what they read and say when
// it may be incomplete.
TEST(SwitchAgent, WalksSurviveDisorderAndOddRows) {
    const Oid fdbPort{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2};
    // Sent with tag 0x49 and no content, which no SNMP type has.
    const Value unknownType{.kind = static_cast<Value::Kind>(0x49)};
    struct Case {
        const char* what;
        Behaviour behaviour;
        std::function<void(std::map<Oid, Value>&)> change;
        std::size_t learned;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"two rows of an answer swapped: every row, read in part", {.backwardsAt = 2}, {}, 3,
         {readInPart(switches::disorderReason)}},
        {"a column that starts again after its end", {.circle = true},
         [&](auto& t) { t.erase({1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 2, 101}); }, 3,
         {readInPart(switches::disorderReason)}},
        {"a value of an unknown type just past the column: the walk's normal end", {},
         [&](auto& t) { t[{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 2, 101}] = unknownType; }, 3, {}},
        {"a value of an unknown type inside the column ends that walk", {},
         [&](auto& t) { t[with(fdbPort, {255})] = unknownType; }, 3, {readInPart(switches::oddValueReason)}},
        {"a string in the port column ends the walk", {},
         [&](auto& t) { t[with(fdbPort, {2, 0, 0, 0, 0, 2})] = text("port two"); }, 1,
         {readInPart(switches::oddValueReason)}},
        {"a number among the names ends that walk", {},
         [&](auto& t) { t[{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1, 102}] = integer(7); }, 3,
         {readInPart(switches::oddValueReason)}},
        {"a names walk that fails keeps the table", {.errorUnder = {1, 3, 6, 1, 2, 1, 31}}, {}, 3,
         {std::string(switches::noPortNamesMessage)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = bridgeSwitch();
        if (c.change) c.change(table);
        FakeSwitch agent(table, c.behaviour);
        auto tables = read(agent).tables;
        ASSERT_TRUE(tables.ok()) << tables.error().message;
        EXPECT_EQ(tables->learned.size(), c.learned);
        EXPECT_EQ(tables->notes, c.notes);
    }
}

// A repeat read asks only for the cameras' entries; an entry that moved or
// is gone is dropped, or sends the switch back to a full read.
TEST(SwitchAgent, RepeatReadsAskOnlyForTheCameras) {
    FakeSwitch agent(bridgeSwitch(), {});
    auto first = read(agent);
    ASSERT_TRUE(first.tables.ok()) << first.tables.error().message;
    ASSERT_TRUE(first.full);
    const switches::Mac camera1{2, 0, 0, 0, 0, 1}, camera2{2, 0, 0, 0, 0, 2}, stranger{2, 0, 0, 0, 0, 3};
    struct Case {
        const char* what;
        std::function<void(switches::Tables&)> before;  // the last full read, as remembered
        bool fullWhenMoved;
        bool full;
        std::vector<switches::Mac> learned;
    };
    const Case cases[] = {
        {"nothing moved: the last read holds", {}, true, false, {camera1, camera2, stranger}},
        {"camera 1 moved, a full read not yet due: its entry at the port now given",
         [](auto& t) { t.learned[0].bridgePort = 5; }, false, false, {camera2, stranger, camera1}},
        {"camera 1 moved, a full read due", [](auto& t) { t.learned[0].bridgePort = 5; }, true, true,
         {camera1, camera2, stranger}},
        {"a camera gone from the table: dropped",
         [&](auto& t) { t.learned.push_back({{2, 0, 0, 0, 0, 0x42}, 101, {}, {}, 1}); }, false, false,
         {camera1, camera2, stranger}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        switches::ReadPlan plan{.previous = *first.tables, .cameras = {camera1, camera2, {2, 0, 0, 0, 0, 0x42}},
                                .fullWhenMoved = c.fullWhenMoved};
        if (c.before) c.before(*plan.previous);
        auto again = read(agent, 2, plan);
        ASSERT_TRUE(again.tables.ok()) << again.tables.error().message;
        EXPECT_EQ(again.full, c.full);
        if (!c.full) {
            EXPECT_EQ(again.requests, 1u);  // every camera's entry in one GET
        }
        std::vector<switches::Mac> learned;
        for (const auto& e : again.tables->learned) learned.push_back(e.mac);
        EXPECT_EQ(learned, c.learned);
        // Camera 1 is on bridge port 1, interface 101, whatever was remembered.
        for (const auto& e : again.tables->learned) {
            if (e.mac == camera1) {
                EXPECT_EQ(e.bridgePort, 1);
                EXPECT_EQ(e.port, 101);
            }
        }
    }
}

TEST(SwitchAgent, RepeatRequestsGroupByTable) {
    using Table = switches::Learned::Table;
    std::vector<switches::Learned> entries;
    for (int i = 0; i < 35; ++i)
        entries.push_back({{2, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}, 1, {}, Table::bridge, 1});
    entries.push_back({{2, 0, 0, 0, 0, 0xA0}, 3, 20, Table::vlanInstance, 2, 20});
    entries.push_back({{2, 0, 0, 0, 0, 0xB0}, 4, 10, Table::qBridge, 4, 7});
    auto requests = switches::recheckRequests(entries);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].vlan, std::nullopt);
    EXPECT_EQ(requests[0].oids.size(), switches::maxBindingsPerGet);
    EXPECT_EQ(requests[0].oids[1], (Oid{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2, 2, 0, 0, 0, 0, 1}));
    // The switch's own bridge: 35 BRIDGE-MIB entries and the Q-BRIDGE one, by its FDB id.
    EXPECT_EQ(requests[1].vlan, std::nullopt);
    EXPECT_EQ(requests[1].oids.size(), 6u);
    EXPECT_EQ(requests[1].oids.back(), (Oid{1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 2, 7, 2, 0, 0, 0, 0, 0xB0}));
    EXPECT_EQ(requests[1].entries.back(), 36u);
    // A Catalyst's VLAN instance: asked in its own community or context.
    EXPECT_EQ(requests[2].vlan, 20);
    EXPECT_EQ(requests[2].oids, (std::vector<Oid>{{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2, 2, 0, 0, 0, 0, 0xA0}}));
}

TEST(SwitchAgent, VlanInstancesAreNamedPerVersion) {
    struct Case {
        switches::VlanInstance vlan;
        const char* community;
        const char* context;
    };
    const Case cases[] = {{std::nullopt, "ro", ""}, {20, "ro@20", "vlan-20"}, {4094, "ro@4094", "vlan-4094"}};
    for (const auto& c : cases) {
        EXPECT_EQ(switches::communityOf("ro", c.vlan), c.community);
        EXPECT_EQ(switches::contextOf(c.vlan), c.context);
    }
}

}  // namespace
