// The conversation with one agent (see agent.hpp). The socket is connected:
// the kernel then passes on only datagrams from the switch's address and port.
// v2c and v3 differ only in the datagrams: the tries, deadlines, walks and
// bounds are the same code.
#include "switches/agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

namespace switches {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one kept row costs: its index, its value and the map's node.
constexpr std::size_t rowOverhead = sizeof(snmp::Value) + 64;

std::size_t rowCost(const snmp::Oid& index, const snmp::Value& value) {
    return rowOverhead + index.size() * sizeof(std::uint32_t) + value.octets.size() +
           value.oid.size() * sizeof(std::uint32_t);
}

// The v3 peers of finished lookups, by switch and user: the next lookup of
// a switch skips engine discovery and the password stretch, and goes on
// with its salt. Lookups may run on other threads than the last one's.
class PeerShelf {
public:
    std::optional<snmp::V3Peer> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto kept = peers_.find(key);
        if (kept == peers_.end()) return std::nullopt;
        std::optional<snmp::V3Peer> peer(std::move(kept->second));
        peers_.erase(kept);
        return peer;
    }

    void put(std::string key, snmp::V3Peer peer) {
        std::lock_guard lock(mutex_);
        // Old lists' switches pile up only as far as this; then all go.
        if (peers_.size() >= maxKeptPeers) peers_.clear();
        peers_.insert_or_assign(std::move(key), std::move(peer));
    }

private:
    static constexpr std::size_t maxKeptPeers = 64;
    std::mutex mutex_;
    std::map<std::string, snmp::V3Peer> peers_;
};

PeerShelf& peerShelf() {
    static PeerShelf shelf;
    return shelf;
}

// Every part that makes other keys or another engine: a changed password
// or protocol starts afresh. The parts are printable ASCII, so a line
// break cannot occur inside one.
std::string peerKey(const udp::endpoint& endpoint, const snmp::User& user) {
    return endpoint.address().to_string() + ':' + std::to_string(endpoint.port()) + '\n' + user.name + '\n' +
           std::to_string(static_cast<int>(user.auth)) + '\n' + user.authPassword + '\n' +
           std::to_string(static_cast<int>(user.priv)) + '\n' + user.privPassword;
}

}  // namespace

bool fits(Syntax syntax, snmp::Value::Kind kind) {
    using Kind = snmp::Value::Kind;
    switch (syntax) {
    case Syntax::integer: return kind == Kind::integer;
    case Syntax::unsigned32: return kind == Kind::gauge32 || kind == Kind::uinteger32 || kind == Kind::counter32;
    case Syntax::octets: return kind == Kind::octets;
    }
    return false;
}

std::string Failure::message() const {
    switch (kind) {
    case Kind::noAnswer: return std::string(noAnswerMessage);
    case Kind::stoppedAnswering: return std::string(stoppedAnsweringMessage);
    case Kind::garbled: return std::string(garbledAnswerMessage);
    case Kind::agentError: return fill(std::string(agentErrorMessage), std::to_string(status));
    case Kind::sendFailed: return fill(std::string(sendFailedMessage), detail);
    case Kind::outOfTime: return std::string(tooSlowMessage);
    case Kind::v3Refused: return detail;
    }
    return std::string(noAnswerMessage);
}

std::string Failure::brief() const {
    switch (kind) {
    case Kind::noAnswer:
    case Kind::stoppedAnswering: return "没回答";
    case Kind::garbled: return "回答看不懂";
    case Kind::agentError: return "错误号 " + std::to_string(status);
    case Kind::sendFailed: return "没发出去";
    case Kind::outOfTime: return std::string(tooSlowReason);
    case Kind::v3Refused: {
        // The message without its full stop, to sit inside the line's brackets.
        constexpr std::string_view fullStop = "。";
        std::string_view words = detail;
        if (words.ends_with(fullStop)) words.remove_suffix(fullStop.size());
        return std::string(words);
    }
    }
    return "没回答";
}

std::string communityOf(std::string_view community, VlanInstance vlan) {
    std::string name(community);
    if (vlan) name += "@" + std::to_string(*vlan);
    return name;
}

std::string contextOf(VlanInstance vlan) { return vlan ? "vlan-" + std::to_string(*vlan) : std::string(); }

Agent::Agent(asio::io_context& io, udp::endpoint endpoint, const Timing& timing, Access access,
             std::size_t bytesToKeep)
    : socket_(io), timer_(io), endpoint_(endpoint), timing_(timing),
      deadline_(Clock::now() + timing.switchBudget), bytesLeft_(bytesToKeep), community_(std::move(access.community)) {
    std::random_device random;
    // Ids start at a random point: an answer to an earlier run, or a
    // guessed one, does not match.
    nextId_ = static_cast<std::int32_t>(random() & 0x3FFFFFFF);
    if (access.user) {
        peerKey_ = peerKey(endpoint, *access.user);
        peer_ = peerShelf().take(peerKey_);
        // The privacy salt must not repeat under one key: random, 64 bits.
        std::uint64_t salt = (std::uint64_t{random()} << 32) | random();
        if (!peer_) peer_.emplace(std::move(*access.user), salt, static_cast<std::int32_t>(random() & 0x3FFFFFFF));
    }
}

Agent::~Agent() {
    if (peer_) peerShelf().put(std::move(peerKey_), std::move(*peer_));
}

Result<snmp::Bytes> Agent::datagramFor(VlanInstance vlan, const snmp::Pdu& request) {
    if (peer_) return peer_->request(request, contextOf(vlan), Clock::now());
    return snmp::encodeV2c(communityOf(community_, vlan), request);
}

asio::awaitable<Asked<snmp::Pdu>> Agent::ask(VlanInstance vlan, snmp::Pdu request) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.connect(endpoint_, ec);
        if (ec) co_return Failure{Failure::Kind::sendFailed, 0, ec.message()};
    }
    bool garbled = false;
    std::vector<std::int32_t> sentIds;
    for (int attempt = 0; attempt < timing_.tries; ++attempt) {
        auto now = Clock::now();
        if (now >= deadline_) co_return Failure{Failure::Kind::outOfTime};
        request.requestId = nextId_;
        nextId_ = (nextId_ + 1) & 0x7FFFFFFF;
        sentIds.push_back(request.requestId);
        // A v3 switch that has not answered this lookup is asked from
        // discovery on: its engine may be another since the last lookup,
        // and its silence then says whether it answers at all.
        if (peer_ && attempt > 0 && !answered_) peer_->forgetEngine();
        auto datagram = datagramFor(vlan, request);
        if (!datagram) co_return Failure{Failure::Kind::v3Refused, 0, datagram.error().message};
        ++sent_;
        auto [sendError, bytesSent] = co_await socket_.async_send(asio::buffer(*datagram), asio::as_tuple(asio::use_awaitable));
        (void)bytesSent;
        if (sendError && sendError != asio::error::connection_refused && sendError != asio::error::connection_reset)
            co_return Failure{Failure::Kind::sendFailed, 0, sendError.message()};
        timer_.expires_at(std::min(now + timing_.tryTimeout, deadline_));
        for (;;) {
            auto outcome = co_await (socket_.async_receive(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable)) ||
                                     timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 1) break;  // this try's time is up
            auto [receiveError, size] = std::get<0>(outcome);
            // The switch's port closed (Windows reports it as a reset):
            // wait out the try, as for silence.
            if (receiveError == asio::error::connection_refused || receiveError == asio::error::connection_reset)
                continue;
            if (receiveError) co_return Failure{Failure::Kind::sendFailed, 0, receiveError.message()};
            if (peer_) {
                auto step = peer_->onAnswer(std::span<const std::uint8_t>(buffer_.data(), size), Clock::now());
                using Step = snmp::V3Peer::Step;
                if (step.kind == Step::Kind::ignore) continue;
                if (step.kind == Step::Kind::fail) co_return Failure{Failure::Kind::v3Refused, 0, step.problem};
                if (step.kind == Step::Kind::answer) {
                    answered_ = true;
                    co_return std::move(step.pdu);
                }
                // Discovery or a re-sync done: the request itself, with a try's full time.
                ++sent_;
                auto [resendError, resent] = co_await socket_.async_send(asio::buffer(step.message),
                                                                         asio::as_tuple(asio::use_awaitable));
                (void)resent;
                if (resendError && resendError != asio::error::connection_refused &&
                    resendError != asio::error::connection_reset)
                    co_return Failure{Failure::Kind::sendFailed, 0, resendError.message()};
                timer_.expires_at(std::min(Clock::now() + timing_.tryTimeout, deadline_));
                continue;
            }
            auto pdu = snmp::decodeV2cResponse(std::span(buffer_.data(), size), communityOf(community_, vlan));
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
    if (Clock::now() >= deadline_) co_return Failure{Failure::Kind::outOfTime};
    // Silence tells more in v3 before the switch has answered anything:
    // no discovery, or a privacy key it cannot use.
    if (peer_ && !answered_)
        if (std::string why = peer_->onSilence(); !why.empty()) co_return Failure{Failure::Kind::v3Refused, 0, why};
    if (garbled) co_return Failure{Failure::Kind::garbled};
    co_return Failure{answered_ ? Failure::Kind::stoppedAnswering : Failure::Kind::noAnswer};
}

asio::awaitable<Asked<std::vector<snmp::Value>>> Agent::get(VlanInstance vlan, std::vector<snmp::Oid> oids) {
    snmp::Pdu request = snmp::getRequest(0, oids);
    auto answer = co_await ask(vlan, std::move(request));
    if (auto* failed = std::get_if<Failure>(&answer)) co_return std::move(*failed);
    auto& pdu = std::get<snmp::Pdu>(answer);
    if (pdu.errorStatus) co_return Failure{Failure::Kind::agentError, pdu.errorStatus};
    if (pdu.bindings.size() != oids.size()) co_return Failure{Failure::Kind::garbled};
    std::vector<snmp::Value> values;
    for (std::size_t i = 0; i < oids.size(); ++i) {
        if (pdu.bindings[i].oid != oids[i]) co_return Failure{Failure::Kind::garbled};
        values.push_back(std::move(pdu.bindings[i].value));
    }
    co_return values;
}

asio::awaitable<Asked<Walk>> Agent::walk(VlanInstance vlan, snmp::Oid column, Syntax syntax) {
    Walk walk;
    std::size_t bytes = 0;
    bool disorder = false;
    snmp::Oid highest = column;
    std::int32_t repetitions = timing_.maxRepetitions;
    auto finish = [&](std::string_view partial) -> Walk {
        walk.partial = partial.empty() && disorder ? std::string(disorderReason) : std::string(partial);
        return std::move(walk);
    };
    for (std::size_t requests = 0; requests < maxWalkRequests; ++requests) {
        // Built apart: GCC 12 cannot keep an initializer list's array
        // across a co_await in the same statement.
        snmp::Pdu request = snmp::getBulkRequest(0, repetitions, std::vector<snmp::Oid>{highest});
        auto answer = co_await ask(vlan, std::move(request));
        if (auto* failed = std::get_if<Failure>(&answer)) {
            if (failed->kind == Failure::Kind::outOfTime) co_return finish(tooSlowReason);
            co_return std::move(*failed);
        }
        auto& pdu = std::get<snmp::Pdu>(answer);
        if (pdu.errorStatus == snmp::tooBigStatus && repetitions > 1) {
            repetitions = std::max<std::int32_t>(1, repetitions / 2);
            continue;
        }
        if (pdu.errorStatus) co_return Failure{Failure::Kind::agentError, pdu.errorStatus};
        if (pdu.bindings.empty()) co_return finish({});
        for (auto& binding : pdu.bindings) {
            // Past the column (GetBulk reads on into whatever follows): the end.
            if (binding.value.kind == snmp::Value::Kind::endOfMibView || !snmp::within(binding.oid, column) ||
                binding.oid.size() == column.size())
                co_return finish({});
            snmp::Oid index(binding.oid.begin() + static_cast<std::ptrdiff_t>(column.size()), binding.oid.end());
            // Seen before: the agent is going round in circles.
            if (walk.rows.contains(index)) co_return finish(disorderReason);
            if (!fits(syntax, binding.value.kind)) co_return finish(oddValueReason);
            if (walk.rows.size() >= maxWalkRows) co_return finish(tooManyRowsReason);
            std::size_t cost = rowCost(index, binding.value);
            if (bytes + cost > maxWalkBytes || cost > bytesLeft_) co_return finish(tooManyBytesReason);
            bytes += cost;
            bytesLeft_ -= cost;
            if (binding.oid < highest)
                disorder = true;
            else
                highest = binding.oid;
            walk.rows.emplace(std::move(index), std::move(binding.value));
        }
    }
    co_return finish(tooManyRowsReason);
}

}  // namespace switches
