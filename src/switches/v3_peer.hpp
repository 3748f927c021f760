// One switch as an SNMPv3 peer: engine discovery (a Report carrying
// usmStatsUnknownEngineIDs), the engine's boots and time kept and checked
// against the time window, one re-sync on usmStatsNotInTimeWindows, and
// the agent's Reports turned into the crew's messages. A pure object: the
// caller sends the bytes it hands out, passes back what arrives, and owns
// it from one thread at a time.
#pragma once

#include "switches/snmp_v3.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace snmp {

// The crew's messages for a v3 read that cannot go on.
inline constexpr const char* v3UnknownUser = "SNMPv3 用户名不对：交换机不认识这个用户。";
inline constexpr const char* v3WrongAuthPassword =
    "SNMPv3 认证密码不对（或认证协议选错）：交换机认为摘要不符。";
inline constexpr const char* v3WrongPrivPassword =
    "SNMPv3 加密密码不对（或加密协议选错）：交换机和本机无法解开对方的数据。";
inline constexpr const char* v3Unsupported =
    "交换机不支持所选的 SNMPv3 安全级别或协议：请核对交换机上这个用户的认证和加密设置。";
inline constexpr const char* v3NoDiscovery =
    "交换机不回应 SNMPv3 引擎发现：请确认交换机开启了 SNMPv3，且允许本机访问。";
inline constexpr const char* v3NotInTime =
    "交换机的 SNMPv3 时间对不上（重新同步后仍然不对）：请稍后再试，并检查交换机是否在反复重启。";
// net-snmp's agent drops a request it cannot decrypt without a Report.
inline constexpr const char* v3SilentToPrivacy =
    "交换机回应了 SNMPv3 引擎发现，却不回答加密的请求：多半是加密密码或加密协议（AES/DES）不对。";
inline constexpr const char* v3Refused = "交换机拒绝了 SNMPv3 请求（报告 %s）。";

// Report counters (RFC 3414's usmStats and RFC 3412's snmp*).
inline const Oid usmStatsUnsupportedSecLevels{1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0};
inline const Oid usmStatsNotInTimeWindows{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
inline const Oid usmStatsUnknownUserNames{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0};
inline const Oid usmStatsUnknownEngineIDs{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
inline const Oid usmStatsWrongDigests{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0};
inline const Oid usmStatsDecryptionErrors{1, 3, 6, 1, 6, 3, 15, 1, 1, 6, 0};

// How far an authenticated message's engine time may lag our estimate.
inline constexpr std::int64_t timeWindowSeconds = 150;

class V3Peer {
public:
    using Clock = std::chrono::steady_clock;

    // `salt` starts the privacy salt (random, from the caller), `msgId` the
    // message IDs; each message takes the next of both.
    V3Peer(User user, std::uint64_t salt, std::int32_t msgId);

    // The message to send for `pdu` in `contextName`: the discovery probe
    // while the engine is not known yet (the PDU then waits for it).
    // Starts a new exchange; an error is the crew's message.
    Result<Bytes> request(const Pdu& pdu, std::string contextName, Clock::time_point now);

    struct Step {
        enum class Kind {
            answer,  // `pdu` is the Response
            resend,  // send `message` and wait again
            ignore,  // dropped, never trusted: keep waiting
            fail,    // `problem` is the crew's message
        };
        Kind kind = Kind::ignore;
        Pdu pdu;
        Bytes message;
        std::string problem;
        std::string detail;  // why a message was dropped, for tests and logs
    };
    Step onAnswer(ByteView bytes, Clock::time_point now);

    // The crew's message when no answer came: the engine never answered
    // discovery, or (with privacy) nothing authenticated came back after it.
    // Empty where silence says nothing more than that.
    std::string onSilence() const;

    // After a try that nothing answered: the next request starts with
    // discovery again, so that silence is told as the switch's (not as a
    // privacy key it cannot use), and a replaced engine is found. The
    // keys already localised stay.
    void forgetEngine();

    bool knowsEngine() const { return !engineId_.empty(); }
    const Bytes& engineId() const { return engineId_; }
    std::int32_t boots() const { return boots_; }
    // Our estimate of the engine's time now.
    std::int32_t engineTime(Clock::time_point now) const;

private:
    Result<Bytes> encode(Clock::time_point now);
    Result<Bytes> discoveryProbe();
    Step resendOrFail(Clock::time_point now);
    void learnTime(std::int32_t boots, std::int32_t time, Clock::time_point now);
    Step onReport(const Pdu& report, bool authenticated, const SecurityParameters& security, Clock::time_point now);

    KeyCache keys_;
    std::uint64_t salt_;
    std::int32_t nextMsgId_;
    Bytes engineId_;
    std::int32_t boots_ = 0;
    std::int32_t time_ = 0;           // the engine's time at syncedAt_
    Clock::time_point syncedAt_{};
    std::int32_t latestTime_ = 0;     // the latest time an authenticated message gave
    bool synced_ = false;             // boots and time confirmed by an authenticated message

    // The exchange under way.
    std::optional<Pdu> pending_;
    std::string contextName_;
    std::int32_t awaitedMsgId_ = -1;
    bool discovering_ = false;
    bool resynced_ = false;
    bool rediscovered_ = false;
    bool heard_ = false;  // an authenticated message came in this exchange
};

}  // namespace snmp
