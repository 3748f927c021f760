// Reading managed switches over SNMP v2c: UDP on Boost.Asio, each request
// tried `tries` times for `tryTimeout` each, tables walked with GetBulk.
// All the switches of one lookup are read at once on one io_context, run
// by the calling thread (the engine's lookup thread); `io.stop()` from any
// thread ends the reading early, and the switches not finished by then are
// left without a result.
#pragma once

#include "common/result.hpp"
#include "switches/list.hpp"
#include "switches/mapping.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace switches {

struct Timing {
    std::chrono::milliseconds tryTimeout{1500};
    int tries = 2;
    std::uint16_t port = 161;
    // GetBulk rows asked for at once; the agent sends fewer when they do
    // not fit its message size.
    std::int32_t maxRepetitions = 24;
};

// The bounds on one table walk, whatever the switch answers.
inline constexpr std::size_t maxWalkRows = 20000;
inline constexpr std::size_t maxWalkRequests = 2000;

inline constexpr std::string_view noAnswerMessage =
    "交换机没回答。看看地址和团体名（community）对不对，交换机是否开了 SNMP。";
inline constexpr std::string_view stoppedAnsweringMessage = "交换机查到一半不回答了。请再查一次。";
inline constexpr std::string_view garbledAnswerMessage = "交换机的回答看不懂，没有用。看看它是否支持 SNMP v2c。";
inline constexpr std::string_view agentErrorMessage =
    "交换机回答说出错了（错误号 %d）。看看这个团体名能不能读交换机的表。";
inline constexpr std::string_view noForwardingTableMessage =
    "交换机没给出 MAC 地址表。看看它是不是可网管交换机，这个团体名能不能读它的表。";
inline constexpr std::string_view sendFailedMessage = "电脑没能向交换机发出查询（%s）。看看网线和电脑的网络设置。";

// Each switch's tables or the finished message of why it could not be
// read, in the order given; nothing for a switch not finished when `io`
// was stopped. Runs `io` until every switch is done.
std::vector<std::optional<Result<Tables>>> readSwitches(boost::asio::io_context& io,
                                                        const std::vector<Switch>& list, const Timing& timing);

}  // namespace switches
