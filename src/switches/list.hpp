// The crew's managed switches: their checking, their JSON, switches.json in
// the data folder, and the kept list as one owner (SwitchList) through which
// every read and the one write go.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace switches {

struct Switch {
    std::string address;    // plain private dotted quad, as a camera's
    std::string community;  // SNMP v2c read community, this switch's own
    std::string name;       // what the crew calls it ("A柜2号机"); may be empty

    bool operator==(const Switch&) const = default;
};

inline constexpr std::size_t maxSwitches = 16;
inline constexpr std::size_t maxCommunityLength = 64;
// The crew's name goes onto labels as the switch's name, so it keeps their limit.
inline constexpr std::size_t maxCrewNameChars = 64;
inline constexpr std::string_view switchesFileName = "switches.json";

inline constexpr std::string_view badCommunityMessage =
    "团体名（community）要填 1 到 64 个英文字母、数字或符号（%s）";
inline constexpr std::string_view badCrewNameMessage =
    "交换机的叫法最多 64 个字，不能只有空格，也不能有换行（%s）";
inline constexpr std::string_view duplicateSwitchMessage = "这台交换机填了两次（%s）";
inline constexpr std::string_view tooManySwitchesMessage = "最多填 16 台交换机";
inline constexpr std::string_view unreadableSwitchesMessage = "交换机的填法没读出来，请再试一次";
inline constexpr std::string_view damagedSwitchesMessage =
    "原有的交换机设置没有打开。请保留 switches.json 文件，重新填一次交换机";
inline constexpr std::string_view switchesNotSavedMessage =
    "交换机设置没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";

// Whether the list may be kept: each address a private camera-style
// address, each community 1–64 printable ASCII characters, each name at
// most 64 characters, not blanks alone and without control characters, no
// address twice, at most 16. The error names the first fault.
Status checkSwitches(const std::vector<Switch>& list);

// {"switches":[{"address":…,"community":…,"name":…},…]}, "name" only where
// the crew gave one; an empty list is [].
std::string switchesJson(const std::vector<Switch>& list);

// A request body or file of exactly that shape (unknown members refused,
// "switches" required; null or [] is the empty list; "name" may be left
// out, as files written before it do). Shape only: see checkSwitches.
Result<std::vector<Switch>> readSwitchesJson(std::string_view text);

// The list kept in `folder`: empty when there is no file; the damaged-file
// message when it cannot be read or holds something not allowed.
Result<std::vector<Switch>> loadSwitches(const std::filesystem::path& folder);

// Replaces the kept list crash-safely (see files/files.hpp).
Status saveSwitches(const std::filesystem::path& folder, const std::vector<Switch>& list);

// How a replacement of the list ended: the route answers a refused list
// (the crew's mistake) otherwise than a list that could not be written.
struct ListChange {
    enum class Outcome { saved, refused, notSaved };
    Outcome outcome = Outcome::saved;
    std::string message;          // the finished user message unless saved
    std::vector<Switch> switches;  // the list kept after the call
};

// The kept list of one data folder. Thread-safe; replace() is the one
// writer and holds the lock across the file write, so the file and the
// list in memory never disagree.
class SwitchList {
public:
    // Loads the kept list; a file that cannot be read leaves the list empty
    // and its message in loadProblem().
    explicit SwitchList(std::filesystem::path folder);

    const Status& loadProblem() const { return loadProblem_; }
    std::vector<Switch> switches() const;
    bool empty() const;

    // Checks, saves and keeps `list`; on a refusal or a failed write the
    // kept list stays as it was.
    ListChange replace(std::vector<Switch> list);

private:
    const std::filesystem::path folder_;
    Status loadProblem_;
    mutable std::mutex mutex_;
    std::vector<Switch> list_;
};

}  // namespace switches
