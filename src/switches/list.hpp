// The crew's managed switches: their checking, their JSON, switches.json in
// the data folder, and the kept list as one owner (SwitchList) through which
// every read and the one write go.
#pragma once

#include "common/result.hpp"
#include "switches/usm.hpp"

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
    int version = 2;        // 2 (v2c, by community) or 3 (by user)
    snmp::User user;        // v3's user, its protocols and passwords

    bool operator==(const Switch&) const = default;
};

inline constexpr std::size_t maxSwitches = 16;
inline constexpr std::size_t maxCommunityLength = 64;
inline constexpr std::size_t maxUserLength = 32;
// SNMPv3 passwords: agents refuse shorter ones; 64 is what the page lets in.
inline constexpr std::size_t minSecretLength = 8;
inline constexpr std::size_t maxSecretLength = 64;
static_assert(minSecretLength == snmp::minPasswordLength);
// The crew's name goes onto labels as the switch's name, so it keeps their limit.
inline constexpr std::size_t maxCrewNameChars = 64;
inline constexpr std::string_view switchesFileName = "switches.json";

inline constexpr std::string_view badCommunityMessage =
    "团体名（community）要填 1 到 64 个英文字母、数字或符号（%s）";
inline constexpr std::string_view badCrewNameMessage =
    "交换机的叫法最多 64 个字，不能只有空格，也不能有换行（%s）";
inline constexpr std::string_view badVersionMessage = "SNMP 版本只能是 2（v2c）或 3（%s）";
inline constexpr std::string_view mixedVersionMessage =
    "v2c 的交换机只填团体名（community），v3 的只填用户名、协议和密码，两种不能混着填（%s）";
inline constexpr std::string_view badUserMessage = "SNMPv3 用户名要填 1 到 32 个英文字母、数字或符号（%s）";
inline constexpr std::string_view badAuthMessage =
    "SNMPv3 认证协议只能选 md5、sha、sha224、sha256、sha384 或 sha512（%s）";
inline constexpr std::string_view badPrivMessage = "SNMPv3 加密协议只能选 none（不加密）、aes 或 des（%s）";
inline constexpr std::string_view badAuthPasswordMessage =
    "SNMPv3 认证密码要填 8 到 64 个英文字母、数字或符号。只有地址、用户名和协议都没改时，才能不填、沿用保存的密码（%s）";
inline constexpr std::string_view badPrivPasswordMessage =
    "SNMPv3 加密密码要填 8 到 64 个英文字母、数字或符号。只有地址、用户名和协议都没改时，才能不填、沿用保存的密码（%s）";
inline constexpr std::string_view privPasswordWithoutPrivMessage = "SNMPv3 不加密（none）时不要填加密密码（%s）";
inline constexpr std::string_view duplicateSwitchMessage = "这台交换机填了两次（%s）";
inline constexpr std::string_view tooManySwitchesMessage = "最多填 16 台交换机";
inline constexpr std::string_view unreadableSwitchesMessage = "交换机的填法没读出来，请再试一次";
inline constexpr std::string_view damagedSwitchesMessage =
    "原有的交换机设置没有打开。请保留 switches.json 文件，重新填一次交换机";
inline constexpr std::string_view switchesNotSavedMessage =
    "交换机设置没有存好。请检查电脑磁盘是否已满，或换一个可以保存文件的位置";

// Whether the list may be kept: each address a private camera-style
// address, each name at most 64 characters, not blanks alone and without
// control characters, no address twice, at most 16. A v2c switch has a
// community of 1–64 printable ASCII characters and nothing of v3; a v3
// switch no community, a user of 1–32 printable ASCII characters, an
// authentication protocol, and passwords of 8–64 printable ASCII
// characters (the privacy one only with privacy). The error names the
// first fault.
Status checkSwitches(const std::vector<Switch>& list);

// Whether the SNMPv3 passwords go out: only into switches.json, never
// into an answer.
enum class Secrets { omit, include };

// {"switches":[{"address":…,"community":…,"name":…},…]} for v2c, "name"
// only where the crew gave one; a v3 switch has "version":3, "user",
// "auth", "priv" (and its passwords with Secrets::include) instead of
// "community". An empty list is [].
std::string switchesJson(const std::vector<Switch>& list, Secrets secrets = Secrets::omit);

// A request body or file of exactly that shape (unknown members refused,
// "switches" required; null or [] is the empty list; "name" may be left
// out, as files written before it do; "version" is 2 when left out). A v3
// password left out or empty stays empty (see withSavedPasswords). Shape
// and the protocols' names only, with their own messages for a mix of v2c
// and v3 members or an unknown protocol; for the rest see checkSwitches.
Result<std::vector<Switch>> readSwitchesJson(std::string_view text);

// `asked` with each empty v3 password taken from the kept switch of the
// same address, user and protocols; other empty ones stay empty, for
// checkSwitches to refuse.
std::vector<Switch> withSavedPasswords(std::vector<Switch> asked, const std::vector<Switch>& kept);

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

    // Checks, saves and keeps `list`, its empty v3 passwords filled from
    // the kept list (withSavedPasswords); on a refusal or a failed write
    // the kept list stays as it was.
    ListChange replace(std::vector<Switch> list);

private:
    const std::filesystem::path folder_;
    Status loadProblem_;
    mutable std::mutex mutex_;
    std::vector<Switch> list_;
};

}  // namespace switches
