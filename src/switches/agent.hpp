// The SNMP conversation with one switch's agent, v2c with its community or
// v3 as one user (through V3Peer): asking (UDP on Boost.Asio, each request
// tried `tries` times), walking a table column
// with GetBulk, request ids, and the bounds every answer is held to: one
// deadline for the whole switch, and bytes, rows and requests per walk
// plus bytes per switch. Single-threaded: an Agent lives on the one thread
// that runs its io_context.
#pragma once

#include "common/result.hpp"
#include "switches/snmp.hpp"
#include "switches/v3_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace switches {

struct Timing {
    // Slow stacks take seconds to walk their tables: three tries of 3 s.
    std::chrono::milliseconds tryTimeout{3000};
    int tries = 3;
    std::uint16_t port = 161;
    // GetBulk rows asked for at once; halved when the agent says tooBig.
    std::int32_t maxRepetitions = 24;
    // The wall-clock bound on everything read from one switch.
    std::chrono::milliseconds switchBudget{60000};
};

// The bounds on one table walk and on one lookup, whatever the switches send.
inline constexpr std::size_t maxWalkRows = 20000;
inline constexpr std::size_t maxWalkRequests = 2000;
inline constexpr std::size_t maxWalkBytes = 2 * 1024 * 1024;
inline constexpr std::size_t maxLookupBytes = 24 * 1024 * 1024;
static_assert(maxWalkBytes <= maxLookupBytes);

inline constexpr std::string_view noAnswerMessage =
    "交换机没回答。看看地址和团体名（community）对不对，交换机是否开了 SNMP。";
inline constexpr std::string_view stoppedAnsweringMessage = "交换机查到一半不回答了。请再查一次。";
inline constexpr std::string_view garbledAnswerMessage = "交换机的回答看不懂，没有用。看看它是否支持 SNMP v2c。";
inline constexpr std::string_view agentErrorMessage =
    "交换机回答说出错了（错误号 %d）。看看这个团体名能不能读交换机的表。";
inline constexpr std::string_view sendFailedMessage = "电脑没能向交换机发出查询（%s）。看看网线和电脑的网络设置。";
inline constexpr std::string_view tooSlowMessage = "交换机回答得太慢，在限定的时间里没读完它的表。请稍后再查一次。";

// Why a request got no usable answer.
struct Failure {
    // v3Refused: the v3 read cannot go on (a Report, a wrong key, silence
    // to discovery); `detail` is then the crew's finished message.
    enum class Kind { noAnswer, stoppedAnswering, garbled, agentError, sendFailed, outOfTime, v3Refused };
    Kind kind = Kind::noAnswer;
    std::int32_t status = 0;  // agentError's error-status
    std::string detail;       // sendFailed's system message, v3Refused's message

    // The finished message for the crew.
    std::string message() const;
    // A few words for a line that names a part of the switch (a VLAN).
    std::string brief() const;
};

template <class T>
using Asked = std::variant<T, Failure>;

// Why a walk was read only in part; the words fill the "read in part" line.
inline constexpr std::string_view disorderReason = "顺序乱了";
inline constexpr std::string_view tooManyRowsReason = "行数太多";
inline constexpr std::string_view tooManyBytesReason = "数据太多";
inline constexpr std::string_view oddValueReason = "有的值看不懂";
inline constexpr std::string_view tooSlowReason = "回答太慢";

// The syntax a column's rows must have.
enum class Syntax { integer, unsigned32, octets };
bool fits(Syntax syntax, snmp::Value::Kind kind);

// The rows of one column: the index after the column's OID, and the value.
using Column = std::map<snmp::Oid, snmp::Value>;

struct Walk {
    Column rows;
    std::string partial;  // empty when the column was read to its end
};

// The bytes one switch may have kept: the lookup's bound split evenly among
// its switches, so that one sending without end cannot starve the others.
inline std::size_t switchShareOfBytes(std::size_t switches) {
    return maxLookupBytes / (switches ? switches : 1);
}

// How a switch is spoken to: v2c with its community, or v3 as its user.
struct Access {
    std::string community;
    std::optional<snmp::User> user;  // v3 when given
};

// A Catalyst keeps one bridge per VLAN, read as `community@vlan` in v2c and
// by the context `vlan-<id>` in v3; no VLAN reads the switch itself.
using VlanInstance = std::optional<int>;
std::string communityOf(std::string_view community, VlanInstance vlan);
std::string contextOf(VlanInstance vlan);

class Agent {
public:
    using Clock = std::chrono::steady_clock;

    Agent(boost::asio::io_context& io, boost::asio::ip::udp::endpoint endpoint, const Timing& timing,
          Access access, std::size_t bytesToKeep = maxLookupBytes);
    // A v3 peer is kept for the next lookup of the same switch and user.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // The Response to one request, or why there is none. An agent's
    // error-status is the caller's to read.
    boost::asio::awaitable<Asked<snmp::Pdu>> ask(VlanInstance vlan, snmp::Pdu request);

    // The values of these objects, in order (noSuchObject and friends
    // included), asked for in one request.
    boost::asio::awaitable<Asked<std::vector<snmp::Value>>> get(VlanInstance vlan, std::vector<snmp::Oid> oids);

    // Every row of a column, up to its end or a bound. Rows must have the
    // column's syntax: a value of another type ends the walk. OIDs that go
    // backwards are kept and the walk goes on from the highest; one seen
    // before ends it. A failure mid-walk drops the rows, except when the
    // switch's time runs out, which keeps them as a walk read in part.
    boost::asio::awaitable<Asked<Walk>> walk(VlanInstance vlan, snmp::Oid column, Syntax syntax);

    // Whether the switch's time is up: later requests fail at once.
    bool outOfTime() const { return Clock::now() >= deadline_; }
    // Datagrams sent so far, retries included.
    std::size_t requestsSent() const { return sent_; }

private:
    // The datagram for `request`, v2c or v3 (the peer then awaits its answer).
    Result<snmp::Bytes> datagramFor(VlanInstance vlan, const snmp::Pdu& request);

    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::udp::endpoint endpoint_;
    Timing timing_;
    Clock::time_point deadline_;
    std::size_t bytesLeft_;  // of what this switch may keep, over all its walks
    std::string community_;
    std::optional<snmp::V3Peer> peer_;
    std::string peerKey_;  // the switch and user it is kept under
    std::int32_t nextId_ = 0;
    bool answered_ = false;
    std::size_t sent_ = 0;
    std::array<std::uint8_t, snmp::maxMessageSize> buffer_{};
};

}  // namespace switches
