// Why a switch did not answer its SNMP questions, in words a crew can act
// on: an address that does not answer a ping either is another fault than a
// switch that is there but keeps quiet (a wrong community, SNMP not on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace switches {

inline constexpr std::string_view unreachableSwitchMessage =
    "地址不通：这台交换机连 ping 也不回。看看 IP 填对没有，交换机开着没有，电脑和它是否接在一个网里。";
inline constexpr std::string_view silentAgentMessage =
    "地址通，但 SNMP 不回：团体名不对，或交换机没开 SNMP。点“显示团体名”核对这一台填的团体名。";
inline constexpr std::string_view silentV3AgentMessage =
    "地址通，但 SNMPv3 不回：交换机没开 SNMPv3，或没允许这台电脑访问。请管交换机的人核对。";

enum class Reach { answers, silent, unknown };

// Pings every address at once; `unknown` where this computer cannot ping.
std::vector<Reach> pingAll(const std::vector<std::string>& addresses);

}  // namespace switches
