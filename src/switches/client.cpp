// The SNMP reading of switches (see client.hpp). One coroutine per switch,
// each with its own connected UDP socket: the kernel then passes on only
// datagrams from that switch's address and port.
#include "switches/client.hpp"

#include "address/address.hpp"
#include "switches/snmp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

namespace switches {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

const snmp::Oid sysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
const snmp::Oid dot1dBasePortIfIndex{1, 3, 6, 1, 2, 1, 17, 1, 4, 1, 2};
const snmp::Oid dot1dTpFdbPort{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2};
const snmp::Oid dot1dTpFdbStatus{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 3};
const snmp::Oid dot1qTpFdbPort{1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 2};
const snmp::Oid dot1qTpFdbStatus{1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 3};
const snmp::Oid ifDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
const snmp::Oid ifName{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1};
constexpr std::int64_t learnedStatus = 3;

// A forwarding table's columns, and the index's parts before the MAC address.
struct ForwardingTable {
    const snmp::Oid& port;
    const snmp::Oid& status;
    std::size_t skip;
};
const ForwardingTable forwardingTables[] = {
    {dot1dTpFdbPort, dot1dTpFdbStatus, 0},
    {dot1qTpFdbPort, dot1qTpFdbStatus, 1},  // the FDB id first
};

// The rows of one table column: the index after the column's OID, and the value.
using Column = std::map<snmp::Oid, snmp::Value>;

// One switch's conversation: its socket and the request ids it uses.
class Session {
public:
    Session(asio::io_context& io, const Switch& target, const Timing& timing)
        : socket_(io), timer_(io), community_(target.community), timing_(timing) {
        std::random_device random;
        // Ids start at a random point: an answer to an earlier run, or a
        // guessed one, does not match.
        nextId_ = static_cast<std::int32_t>(random() & 0x3FFFFFFF);
        endpoint_ = udp::endpoint(asio::ip::address_v4(parseAddress(target.address).value_or(0)), timing.port);
    }

    // The Response to one request, or the message of why there is none.
    asio::awaitable<Result<snmp::Pdu>> ask(snmp::Pdu request) {
        boost::system::error_code ec;
        if (!socket_.is_open()) {
            socket_.open(udp::v4(), ec);
            if (!ec) socket_.connect(endpoint_, ec);
            if (ec) co_return Error{fill(std::string(sendFailedMessage), ec.message())};
        }
        bool garbled = false;
        std::vector<std::int32_t> sentIds;
        for (int attempt = 0; attempt < timing_.tries; ++attempt) {
            request.requestId = nextId_;
            nextId_ = (nextId_ + 1) & 0x7FFFFFFF;
            sentIds.push_back(request.requestId);
            snmp::Bytes datagram = snmp::encodeV2c(community_, request);
            auto [sendError, sent] = co_await socket_.async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
            (void)sent;
            if (sendError && sendError != asio::error::connection_refused && sendError != asio::error::connection_reset)
                co_return Error{fill(std::string(sendFailedMessage), sendError.message())};
            timer_.expires_after(timing_.tryTimeout);
            for (;;) {
                auto outcome = co_await (socket_.async_receive(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable)) ||
                                         timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (outcome.index() == 1) break;  // this try's time is up
                auto [receiveError, size] = std::get<0>(outcome);
                // The switch's port closed (Windows reports it as a reset):
                // wait out the try, as for silence.
                if (receiveError == asio::error::connection_refused || receiveError == asio::error::connection_reset)
                    continue;
                if (receiveError) co_return Error{fill(std::string(sendFailedMessage), receiveError.message())};
                auto pdu = snmp::decodeV2cResponse(std::span(buffer_.data(), size), community_);
                if (!pdu) {
                    garbled = true;
                    continue;
                }
                // A slow answer to an earlier try of this request is as good;
                // one to an earlier request is not.
                if (std::find(sentIds.begin(), sentIds.end(), pdu->requestId) == sentIds.end()) continue;
                answered_ = true;
                co_return std::move(*pdu);
            }
        }
        if (garbled) co_return Error{std::string(garbledAnswerMessage)};
        co_return Error{std::string(answered_ ? stoppedAnsweringMessage : noAnswerMessage)};
    }

    // Every row of one column, walked with GetBulk until the subtree ends,
    // the agent's view ends, the OIDs stop increasing, or the bounds are hit.
    asio::awaitable<Result<Column>> walk(const snmp::Oid& column) {
        Column rows;
        snmp::Oid at = column;
        for (std::size_t requests = 0; requests < maxWalkRequests; ++requests) {
            // Built apart: GCC 12 cannot keep an initializer list's array
            // across a co_await in the same statement.
            snmp::Pdu request = snmp::getBulkRequest(0, timing_.maxRepetitions, std::vector<snmp::Oid>{at});
            auto answer = co_await ask(std::move(request));
            if (!answer) co_return answer.error();
            if (answer->errorStatus) co_return agentError(answer->errorStatus);
            if (answer->bindings.empty()) co_return rows;
            for (auto& binding : answer->bindings) {
                bool past = binding.value.kind == snmp::Value::Kind::endOfMibView ||
                            !snmp::within(binding.oid, column) || binding.oid.size() == column.size() ||
                            !(at < binding.oid) || rows.size() >= maxWalkRows;
                if (past) co_return rows;
                at = binding.oid;
                rows.emplace(snmp::Oid(binding.oid.begin() + column.size(), binding.oid.end()),
                             std::move(binding.value));
            }
        }
        co_return rows;
    }

    static Error agentError(std::int32_t status) {
        return Error{fill(std::string(agentErrorMessage), std::to_string(status))};
    }

private:
    udp::socket socket_;
    asio::steady_timer timer_;
    udp::endpoint endpoint_;
    std::string community_;
    Timing timing_;
    std::int32_t nextId_ = 0;
    bool answered_ = false;
    std::array<std::uint8_t, snmp::maxMessageSize> buffer_{};
};

std::optional<std::int64_t> integerOf(const snmp::Value& v) {
    if (v.kind != snmp::Value::Kind::integer) return std::nullopt;
    return v.number;
}

// The learned entries of a forwarding table whose index ends in the MAC
// address's six octets (after `skip` sub-identifiers: the FDB id in
// Q-BRIDGE). When the switch gives no status column, every entry counts.
std::vector<Learned> learnedEntries(const Column& ports, const Column& status, std::size_t skip) {
    std::vector<Learned> entries;
    for (const auto& [index, value] : ports) {
        if (index.size() != skip + 6) continue;
        auto port = integerOf(value);
        if (!port || *port <= 0) continue;
        if (!status.empty()) {
            auto state = status.find(index);
            if (state == status.end() || integerOf(state->second) != learnedStatus) continue;
        }
        Learned entry{.bridgePort = *port};
        bool octets = true;
        for (std::size_t i = 0; i < 6; ++i) {
            octets = octets && index[skip + i] <= 0xFF;
            entry.mac[i] = static_cast<std::uint8_t>(index[skip + i]);
        }
        if (octets) entries.push_back(entry);
    }
    return entries;
}

std::map<std::int64_t, std::string> namesOf(const Column& column) {
    std::map<std::int64_t, std::string> names;
    for (const auto& [index, value] : column)
        if (index.size() == 1 && value.kind == snmp::Value::Kind::octets) names[index[0]] = value.octets;
    return names;
}

asio::awaitable<Result<Tables>> readOne(Session& session, const Switch& target) {
    Tables tables{.address = target.address};

    snmp::Pdu nameRequest = snmp::getRequest(0, std::vector<snmp::Oid>{sysName});
    auto named = co_await session.ask(std::move(nameRequest));
    if (!named) co_return named.error();
    if (named->errorStatus) co_return Session::agentError(named->errorStatus);
    if (named->bindings.size() == 1 && named->bindings[0].value.kind == snmp::Value::Kind::octets)
        tables.name = named->bindings[0].value.octets;

    // BRIDGE-MIB first; a VLAN-aware switch may keep its table only in Q-BRIDGE-MIB.
    for (const auto& table : forwardingTables) {
        auto ports = co_await session.walk(table.port);
        if (!ports) co_return ports.error();
        if (ports->empty()) continue;
        auto status = co_await session.walk(table.status);
        if (!status) co_return status.error();
        tables.learned = learnedEntries(*ports, *status, table.skip);
        break;
    }
    if (tables.learned.empty()) co_return Error{std::string(noForwardingTableMessage)};

    auto bridgePorts = co_await session.walk(dot1dBasePortIfIndex);
    if (!bridgePorts) co_return bridgePorts.error();
    for (const auto& [index, value] : *bridgePorts)
        if (auto ifIndex = integerOf(value); index.size() == 1 && ifIndex) tables.ifIndex[index[0]] = *ifIndex;

    auto names = co_await session.walk(ifName);
    if (!names) co_return names.error();
    tables.ifName = namesOf(*names);
    std::set<std::int64_t> unnamed;
    for (const auto& entry : tables.learned) {
        auto index = tables.ifIndex.find(entry.bridgePort);
        if (index != tables.ifIndex.end() && !tables.ifName.contains(index->second)) unnamed.insert(index->second);
    }
    if (!unnamed.empty()) {
        auto descriptions = co_await session.walk(ifDescr);
        if (!descriptions) co_return descriptions.error();
        tables.ifDescr = namesOf(*descriptions);
    }
    co_return tables;
}

}  // namespace

std::vector<std::optional<Result<Tables>>> readSwitches(asio::io_context& io, const std::vector<Switch>& list,
                                                        const Timing& timing) {
    std::vector<std::optional<Result<Tables>>> results(list.size());
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        sessions.push_back(std::make_unique<Session>(io, list[i], timing));
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> { results[i] = co_await readOne(*sessions[i], list[i]); },
            asio::detached);
    }
    io.run();
    // Stopped early, unfinished coroutines stay queued in `io` until it is
    // destroyed; destroying them then touches none of the sessions, whose
    // sockets close here.
    return results;
}

}  // namespace switches
