// One switch as an SNMPv3 peer: discovery, the time window and its one
// re-sync, and the agent's Reports as the crew's messages. The agent's side
// is the same codec, sealing answers with the switch's keys.
#include "switches/v3_peer.hpp"

#include "crypto_vectors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using snmp::AuthProtocol;
using snmp::Bytes;
using snmp::PrivProtocol;
using Kind = snmp::V3Peer::Step::Kind;
using Clock = snmp::V3Peer::Clock;
using namespace std::chrono_literals;

// The switch's engine ID, learnt by the peer through discovery.
const Bytes switchEngine = vectors::unhex("80001f88807c2b4d5e1a0f3c65");
const snmp::Oid sysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
// The peer numbers its messages from here. The discovery probe takes firstMsgId, and each later
// message takes the next number.
constexpr std::int32_t firstMsgId = 500;

// Sha with AES by default; the two passwords differ, so the two keys differ.
snmp::User crewUser(AuthProtocol auth = AuthProtocol::sha, PrivProtocol priv = PrivProtocol::aes) {
    return {.name = "crew-ro", .auth = auth, .authPassword = "crew-auth-pass", .priv = priv,
            .privPassword = "crew-priv-pass"};
}

// The switch's side: its engine, and the user's keys as it holds them.
struct Agent {
    // Boots 7 and time 9000 are what the switch reports until a test moves them.
    Bytes engineId = switchEngine;
    std::int32_t boots = 7;
    std::int32_t time = 9000;
    snmp::User user = crewUser();
    // Incremented on every sealing, so each message the agent seals gets a new salt.
    std::uint64_t salt = 1;

    // Localised keys are cached in a static map keyed by both passwords, the engine ID and both
    // protocols. Each combination is stretched once per run, and changing any of these in a test
    // yields fresh keys. The keys are copied into hold, and the returned SecurityKeys takes its
    // keys from hold. A cleared auth or priv flag turns that protocol into none.
    snmp::SecurityKeys keys(snmp::LocalizedKeys& hold, bool auth, bool priv) {
        // The 1 MiB stretch once per password and engine for the whole run.
        static std::map<std::string, snmp::LocalizedKeys> known;
        // The newline separators keep adjacent fields from running together into one key.
        std::string id = user.authPassword + '\n' + user.privPassword + '\n' + vectors::hex(engineId) + '\n' +
                         std::to_string(int(user.auth)) + std::to_string(int(user.priv));
        auto at = known.find(id);
        if (at == known.end()) at = known.emplace(id, *snmp::KeyCache(user).keysFor(engineId)).first;
        hold = at->second;
        return {.auth = auth ? user.auth : AuthProtocol::none, .authKey = hold.auth,
                .priv = priv ? user.priv : PrivProtocol::none, .privKey = hold.priv, .salt = salt++};
    }

    // A message to the peer's message `msgId` holding `pdu`.
    Bytes send(std::int32_t msgId, const snmp::Pdu& pdu, bool auth, bool priv) {
        snmp::V3Message m;
        m.msgId = msgId;
        m.flags = {.auth = auth, .priv = priv};
        // An unauthenticated message carries an empty user name.
        m.security = {.engineId = engineId, .boots = boots, .time = time, .userName = auth ? user.name : ""};
        m.scoped = {.contextEngineId = engineId, .pdu = pdu};
        snmp::LocalizedKeys hold;
        auto bytes = snmp::encodeV3(m, keys(hold, auth, priv));
        EXPECT_TRUE(bytes.ok()) << (bytes ? "" : bytes.error().message);
        // Returns empty bytes when encoding fails; the failure is already recorded.
        return bytes ? *bytes : Bytes{};
    }

    // A Report with one counter32 binding, valued 1, for the given counter. It is never encrypted,
    // and signed only when auth is asked for.
    Bytes report(std::int32_t msgId, const snmp::Oid& counter, bool auth = false) {
        snmp::Pdu pdu{.type = snmp::PduType::report, .requestId = 1};
        pdu.bindings.push_back({counter, {.kind = snmp::Value::Kind::counter32, .number = 1}});
        return send(msgId, pdu, auth, false);
    }

    // Answers a Get of sysName with the value "core-a", signed and encrypted by default.
    Bytes response(std::int32_t msgId, std::int32_t requestId, bool auth = true, bool priv = true) {
        snmp::Pdu pdu = snmp::getRequest(requestId, {sysName});
        pdu.type = snmp::PduType::response;
        pdu.bindings[0].value = {.kind = snmp::Value::Kind::octets, .octets = "core-a"};
        return send(msgId, pdu, auth, priv);
    }

    // What the peer sent, opened as the switch opens it.
    snmp::Opened receive(const Bytes& bytes, std::int32_t msgId) {
        auto envelope = snmp::decodeV3Envelope(bytes, msgId);
        EXPECT_TRUE(envelope.ok()) << (envelope ? "" : envelope.error().message);
        if (!envelope) return {};
        snmp::LocalizedKeys hold;
        auto opened = snmp::openV3(bytes, *envelope, keys(hold, envelope->flags.auth, envelope->flags.priv));
        EXPECT_EQ(opened.failure, snmp::OpenFailure::none) << opened.detail;
        lastSecurity = envelope->security;
        return opened;
    }
    snmp::SecurityParameters lastSecurity;
};

// A peer past discovery: its first real request is message firstMsgId + 1.
struct Discovered {
    Agent agent;
    snmp::V3Peer peer;
    // A fixed start, so tests can add offsets to it.
    Clock::time_point now = Clock::time_point{} + 1000s;
    Bytes request;

    // The probe goes out as discovery with msgID firstMsgId, since the engine is still unknown.
    // The unknown-engine Report teaches the peer the engine, and the peer then resends the held
    // Get as firstMsgId + 1 in step.message.
    explicit Discovered(snmp::User user = crewUser()) : peer(user, 0x1122334455667788, firstMsgId) {
        agent.user = user;
        auto probe = peer.request(snmp::getRequest(42, {sysName}), "", now);
        EXPECT_TRUE(probe.ok());
        EXPECT_FALSE(peer.knowsEngine());
        auto step = peer.onAnswer(agent.report(firstMsgId, snmp::usmStatsUnknownEngineIDs), now);
        EXPECT_EQ(step.kind, Kind::resend) << step.problem << step.detail;
        request = step.message;
    }
};

TEST(SnmpV3Peer, DiscoveryLearnsTheEngineAndTheRequestCarriesIt) {
    Discovered d;
    EXPECT_EQ(d.peer.engineId(), switchEngine);
    EXPECT_EQ(d.peer.boots(), 7);
    // The resent request carries the engine, boots and time from the discovery Report unchanged,
    // since no time has passed.
    auto opened = d.agent.receive(d.request, firstMsgId + 1);
    EXPECT_EQ(d.agent.lastSecurity.engineId, switchEngine);
    EXPECT_EQ(d.agent.lastSecurity.boots, 7);
    EXPECT_EQ(d.agent.lastSecurity.time, 9000);
    EXPECT_EQ(d.agent.lastSecurity.userName, "crew-ro");
    EXPECT_EQ(opened.scoped.contextEngineId, switchEngine);
    EXPECT_EQ(opened.scoped.pdu.requestId, 42);

    auto step = d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42), d.now + 2s);
    ASSERT_EQ(step.kind, Kind::answer) << step.detail;
    EXPECT_EQ(step.pdu.bindings[0].value.octets, "core-a");
    // The engine is kept: the next request goes out at once, its time moved on.
    auto next = d.peer.request(snmp::getRequest(43, {sysName}), "vlan-20", d.now + 12s);
    ASSERT_TRUE(next.ok());
    auto opened2 = d.agent.receive(*next, firstMsgId + 2);
    EXPECT_EQ(opened2.scoped.contextName, "vlan-20");
    EXPECT_EQ(d.agent.lastSecurity.time, 9000 + 10);
}

// A peer kept from an earlier lookup meets silence: asked again from
// discovery, its silence is the switch's, not a privacy key's.
TEST(SnmpV3Peer, AForgottenEngineIsDiscoveredAgain) {
    Discovered d;
    ASSERT_EQ(d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42), d.now).kind, Kind::answer);
    // A request at now + 60s, msgID firstMsgId + 2, gets no answer.
    auto silent = d.peer.request(snmp::getRequest(43, {sysName}), "", d.now + 60s);
    ASSERT_TRUE(silent.ok());
    // The request was encrypted, so silence points at the privacy password.
    EXPECT_EQ(d.peer.onSilence(), snmp::v3SilentToPrivacy);
    d.peer.forgetEngine();
    // With the engine forgotten, this request becomes a discovery probe (firstMsgId + 3), and
    // silence now means discovery got no answer.
    auto probe = d.peer.request(snmp::getRequest(44, {sysName}), "", d.now + 63s);
    ASSERT_TRUE(probe.ok());
    EXPECT_FALSE(d.peer.knowsEngine());
    EXPECT_EQ(d.peer.onSilence(), snmp::v3NoDiscovery);
    // The switch answers discovery (another engine now): the request follows.
    d.agent.engineId = vectors::unhex("80001f88807c2b4d5e1a0f3c99");
    auto step = d.peer.onAnswer(d.agent.report(firstMsgId + 3, snmp::usmStatsUnknownEngineIDs), d.now + 63s);
    ASSERT_EQ(step.kind, Kind::resend) << step.problem << step.detail;
    EXPECT_EQ(d.agent.receive(step.message, firstMsgId + 4).scoped.pdu.requestId, 44);
    ASSERT_EQ(d.peer.onAnswer(d.agent.response(firstMsgId + 4, 44), d.now + 63s).kind, Kind::answer);
}

// Each USM counter in an unsigned Report ends the exchange with its own message for the crew. An
// unknown counter is refused with its dotted OID filled into v3Refused.
TEST(SnmpV3Peer, ReportsBecomeTheCrewsMessages) {
    struct Case {
        const char* what;
        snmp::Oid counter;
        std::string problem;
    };
    const Case cases[] = {
        {"unknown user", snmp::usmStatsUnknownUserNames, snmp::v3UnknownUser},
        {"wrong auth password", snmp::usmStatsWrongDigests, snmp::v3WrongAuthPassword},
        {"wrong priv password", snmp::usmStatsDecryptionErrors, snmp::v3WrongPrivPassword},
        {"unsupported level", snmp::usmStatsUnsupportedSecLevels, snmp::v3Unsupported},
        {"unknown security model", {1, 3, 6, 1, 6, 3, 11, 2, 1, 1, 0},
         fill(snmp::v3Refused, "1.3.6.1.6.3.11.2.1.1.0")},
    };
    for (const auto& c : cases) {
        Discovered d;
        auto step = d.peer.onAnswer(d.agent.report(firstMsgId + 1, c.counter), d.now);
        EXPECT_EQ(step.kind, Kind::fail) << c.what;
        EXPECT_EQ(step.problem, c.problem) << c.what;
    }
}

TEST(SnmpV3Peer, ResyncsOnceOnAnAuthenticatedTimeWindowReport) {
    Discovered d;
    // The switch restarted: boots moved on, time began again.
    d.agent.boots = 8;
    d.agent.time = 5;
    // The same msgID unsigned is ignored, and the signed one that follows is still taken.
    auto unsigned_ = d.peer.onAnswer(d.agent.report(firstMsgId + 1, snmp::usmStatsNotInTimeWindows), d.now);
    EXPECT_EQ(unsigned_.kind, Kind::ignore) << "an unauthenticated report must not move the clock";
    auto step = d.peer.onAnswer(d.agent.report(firstMsgId + 1, snmp::usmStatsNotInTimeWindows, true), d.now);
    // The resend carries boots 8 and time 5 from the signed Report, with msgID firstMsgId + 2.
    ASSERT_EQ(step.kind, Kind::resend) << step.problem << step.detail;
    d.agent.receive(step.message, firstMsgId + 2);
    EXPECT_EQ(d.agent.lastSecurity.boots, 8);
    EXPECT_EQ(d.agent.lastSecurity.time, 5);
    // Out of time again after the re-sync: given up with the crew's message.
    auto again = d.peer.onAnswer(d.agent.report(firstMsgId + 2, snmp::usmStatsNotInTimeWindows, true), d.now);
    EXPECT_EQ(again.kind, Kind::fail);
    EXPECT_EQ(again.problem, snmp::v3NotInTime);
}

TEST(SnmpV3Peer, DropsAnswersItCannotTrust) {
    // Each answers the second request (its msgID and request ID given).
    using Answer = std::function<Bytes(Agent&, std::int32_t msgId, std::int32_t requestId)>;
    struct Case {
        const char* what;
        Answer answer;
    };
    // Each departs from the true answer in one way. The first request's msgID is firstMsgId + 1.
    // Boots of 6 are below the 7 already known, and a time of 8849 is 151 s behind 9000.
    const Case cases[] = {
        {"another msgID", [](Agent& a, auto m, auto r) { return a.response(m + 7, r); }},
        {"the first request's msgID", [](Agent& a, auto m, auto r) { return a.response(m - 1, r); }},
        {"another request ID", [](Agent& a, auto m, auto r) { return a.response(m, r - 1); }},
        {"unauthenticated Response", [](Agent& a, auto m, auto r) { return a.response(m, r, false, false); }},
        {"unencrypted Response", [](Agent& a, auto m, auto r) { return a.response(m, r, true, false); }},
        {"signed with another password",
         [](Agent& a, auto m, auto r) {
             a.user.authPassword = "not-the-crews-pass";
             return a.response(m, r);
         }},
        {"another engine",
         [](Agent& a, auto m, auto r) {
             a.engineId = vectors::unhex("80001f8880aabbccdd");
             return a.response(m, r);
         }},
        {"boots gone back", [](Agent& a, auto m, auto r) { a.boots = 6; return a.response(m, r); }},
        {"time far behind", [](Agent& a, auto m, auto r) { a.time = 9000 - 151; return a.response(m, r); }},
        {"boots at their end", [](Agent& a, auto m, auto r) { a.boots = 2147483647; return a.response(m, r); }},
        {"a Get instead of a Response",
         [](Agent& a, auto m, auto r) { return a.send(m, snmp::getRequest(r, {sysName}), true, true); }},
        {"cut short",
         [](Agent& a, auto m, auto r) {
             Bytes b = a.response(m, r);
             b.pop_back();
             return b;
         }},
        {"noise", [](Agent&, auto, auto) { return vectors::unhex("30020500"); }},
    };
    for (const auto& c : cases) {
        Discovered d;
        // The first authenticated answer fixes the peer's notion of time.
        ASSERT_EQ(d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42), d.now).kind, Kind::answer);
        ASSERT_TRUE(d.peer.request(snmp::getRequest(43, {sysName}), "", d.now).ok());
        // A copy, so the hostile case's changes to passwords, engine, boots or time leave d.agent
        // able to send the true answer.
        Agent hostile = d.agent;
        auto step = d.peer.onAnswer(c.answer(hostile, firstMsgId + 2, 43), d.now);
        EXPECT_EQ(step.kind, Kind::ignore) << c.what << ": " << step.problem;
        // Still waiting for the true answer, which it takes.
        auto real = d.peer.onAnswer(d.agent.response(firstMsgId + 2, 43), d.now);
        EXPECT_EQ(real.kind, Kind::answer) << c.what << ": " << real.detail;
    }
}

// The digest holds but decryption fails, so this is a failure naming the privacy password, not an
// answer to drop. An unencrypted Response, by contrast, is ignored.
TEST(SnmpV3Peer, AnAnswerThatDoesNotDecryptMeansTheWrongPrivacyPassword) {
    Discovered d;
    d.agent.user.privPassword = "switch-has-another";
    auto step = d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42), d.now);
    EXPECT_EQ(step.kind, Kind::fail);
    EXPECT_EQ(step.problem, snmp::v3WrongPrivPassword);
}

TEST(SnmpV3Peer, SilenceDuringDiscoveryHasItsMessage) {
    // A peer that never got past discovery.
    snmp::V3Peer peer(crewUser(), 1, 1);
    ASSERT_TRUE(peer.request(snmp::getRequest(1, {sysName}), "", Clock::now()).ok());
    EXPECT_EQ(peer.onSilence(), snmp::v3NoDiscovery);
    // Past discovery, silence to an encrypted request points at privacy;
    // once the switch has answered with its digest, silence says nothing more.
    Discovered d;
    EXPECT_EQ(d.peer.onSilence(), snmp::v3SilentToPrivacy);
    ASSERT_EQ(d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42), d.now).kind, Kind::answer);
    ASSERT_TRUE(d.peer.request(snmp::getRequest(43, {sysName}), "", d.now).ok());
    // The earlier answer belonged to the previous exchange; for this encrypted request, silence
    // still points at privacy.
    EXPECT_EQ(d.peer.onSilence(), snmp::v3SilentToPrivacy);
    // A signed time-window Report in this exchange proves the switch's digest, and after it
    // silence carries no message.
    ASSERT_EQ(d.peer.onAnswer(d.agent.report(firstMsgId + 2, snmp::usmStatsNotInTimeWindows, true), d.now).kind,
              Kind::resend);
    EXPECT_EQ(d.peer.onSilence(), "");
    // No privacy means no privacy key to blame for silence.
    Discovered plain(crewUser(AuthProtocol::sha, PrivProtocol::none));
    EXPECT_EQ(plain.peer.onSilence(), "");
}

// The probe goes out and the failure appears once the discovery Report needs the keys localised.
// Its message must contain the short-password phrase. The agent's own user keeps valid passwords,
// so its Report is sealed normally.
TEST(SnmpV3Peer, AShortPasswordIsTheCrewsError) {
    auto user = crewUser();
    user.privPassword = "short";
    snmp::V3Peer peer(user, 1, firstMsgId);
    Agent agent;
    ASSERT_TRUE(peer.request(snmp::getRequest(1, {sysName}), "", Clock::now()).ok());
    auto step = peer.onAnswer(agent.report(firstMsgId, snmp::usmStatsUnknownEngineIDs), Clock::now());
    EXPECT_EQ(step.kind, Kind::fail);
    EXPECT_NE(step.problem.find("密码太短"), std::string::npos) << step.problem;
}

TEST(SnmpV3Peer, AnEngineThatChangedItsIdIsDiscoveredOnce) {
    Discovered d;
    // The switch now answers the resent request with another engine ID: the peer learns it and
    // resends under the new engine as firstMsgId + 2.
    d.agent.engineId = vectors::unhex("80001f8880aabbccdd");
    auto step = d.peer.onAnswer(d.agent.report(firstMsgId + 1, snmp::usmStatsUnknownEngineIDs), d.now);
    ASSERT_EQ(step.kind, Kind::resend) << step.problem << step.detail;
    EXPECT_EQ(d.peer.engineId(), d.agent.engineId);
    d.agent.receive(step.message, firstMsgId + 2);
    EXPECT_EQ(d.agent.lastSecurity.engineId, d.agent.engineId);
    // Not a second time in the same exchange.
    d.agent.engineId = switchEngine;
    // A second unknown-engine Report in the same exchange is ignored rather than rediscovered.
    EXPECT_EQ(d.peer.onAnswer(d.agent.report(firstMsgId + 2, snmp::usmStatsUnknownEngineIDs), d.now).kind,
              Kind::ignore);
}

TEST(SnmpV3Peer, ANoAuthUserTakesPlainAnswers) {
    // Discovery works for a user with neither protocol, and an unsigned, unencrypted Response is
    // taken as the answer.
    Discovered d(crewUser(AuthProtocol::none, PrivProtocol::none));
    auto step = d.peer.onAnswer(d.agent.response(firstMsgId + 1, 42, false, false), d.now);
    EXPECT_EQ(step.kind, Kind::answer) << step.detail;
}

}  // namespace
