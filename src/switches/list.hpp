// The crew's managed switches: their checking, their JSON and switches.json
// in the data folder. Pure functions except the two file calls, which do
// not lock: the engine (engine.hpp) is the one caller and serialises them.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace switches {

struct Switch {
    std::string address;    // plain private dotted quad, as a camera's
    std::string community;  // SNMP v2c read community

    bool operator==(const Switch&) const = default;
};

inline constexpr std::size_t maxSwitches = 16;
inline constexpr std::size_t maxCommunityLength = 64;
inline constexpr std::string_view switchesFileName = "switches.json";

inline constexpr std::string_view badCommunityMessage =
    "团体名（community）要填 1 到 64 个英文字母、数字或符号（%s）";
inline constexpr std::string_view duplicateSwitchMessage = "这台交换机填了两次（%s）";
inline constexpr std::string_view tooManySwitchesMessage = "最多填 16 台交换机";
inline constexpr std::string_view unreadableSwitchesMessage = "交换机的填法没读出来，请再试一次";
inline constexpr std::string_view damagedSwitchesMessage =
    "原有的交换机设置没有打开。请保留 switches.json 文件，重新填一次交换机";
inline constexpr std::string_view switchesNotSavedMessage =
    "交换机设置没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";

// Whether the list may be kept: each address a private camera-style
// address, each community 1–64 printable ASCII characters, no address
// twice, at most 16. The error names the first fault.
Status checkSwitches(const std::vector<Switch>& list);

// {"switches":[{"address":…,"community":…},…]}; an empty list is [].
std::string switchesJson(const std::vector<Switch>& list);

// A request body or file of exactly that shape (unknown members refused,
// "switches" required; null or [] is the empty list). Shape only: see checkSwitches.
Result<std::vector<Switch>> readSwitchesJson(std::string_view text);

// The list kept in `folder`: empty when there is no file; the damaged-file
// message when it cannot be read or holds something not allowed.
Result<std::vector<Switch>> loadSwitches(const std::filesystem::path& folder);

// Replaces the kept list crash-safely (see files/files.hpp).
Status saveSwitches(const std::filesystem::path& folder, const std::vector<Switch>& list);

}  // namespace switches
