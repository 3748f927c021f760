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

// For each switch address that gave no SNMP answer, the message that tells
// the two apart (all pinged at once); a ping this computer cannot make
// leaves `fallback`.
std::vector<std::string> wordSilence(const std::vector<std::string>& addresses, std::string_view fallback);

}  // namespace switches
