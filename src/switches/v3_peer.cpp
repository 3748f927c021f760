// Engine discovery, time window and Reports for one SNMPv3 switch (see
// v3_peer.hpp).
#include "switches/v3_peer.hpp"

#include <algorithm>

namespace snmp {

namespace {

using Step = V3Peer::Step;

// A fail step ends the exchange with the crew's message; an ignore step only drops one datagram,
// and its detail is for logs and tests.
Step failWith(std::string problem) { return Step{.kind = Step::Kind::fail, .problem = std::move(problem)}; }
Step drop(std::string detail) { return Step{.kind = Step::Kind::ignore, .detail = std::move(detail)}; }

}  // namespace

// Message IDs are kept to 31 bits so they stay non-negative; a msgId of -1 starts at 0x7FFFFFFF.
V3Peer::V3Peer(User user, std::uint64_t salt, std::int32_t msgId)
    : keys_(std::move(user)), salt_(salt), nextMsgId_(msgId & 0x7FFFFFFF) {}

// Adds the whole seconds since the last sync to the engine time learned then, and clamps the
// result to 0..maxInteger31. For example, time 100 learned 42.7 s ago gives 142. A `now` earlier
// than syncedAt_ counts as 0 s.
std::int32_t V3Peer::engineTime(Clock::time_point now) const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - syncedAt_).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(time_ + std::max<std::int64_t>(elapsed, 0), 0, maxInteger31));
}

// Moves both the estimate's base and latestTime_, but leaves synced_ alone: each caller decides
// whether the source was authenticated.
void V3Peer::learnTime(std::int32_t boots, std::int32_t time, Clock::time_point now) {
    boots_ = boots;
    time_ = time;
    latestTime_ = time;
    syncedAt_ = now;
}

// The probe carries no security parameters and no keys, and its Get has the pending request ID but
// no bindings. It is reportable, so the agent answers with a Report that names its engine.
// pending_ must already be set by request().
Result<Bytes> V3Peer::discoveryProbe() {
    V3Message probe;
    probe.msgId = awaitedMsgId_ = nextMsgId_;
    nextMsgId_ = (nextMsgId_ + 1) & 0x7FFFFFFF;
    probe.flags.reportable = true;
    probe.scoped.pdu = Pdu{.type = PduType::get, .requestId = pending_->requestId};
    return encodeV3(probe, {});
}

// Each call takes a new msgID and a new salt, so a resend is a new message, and only answers to
// the latest send match awaitedMsgId_. keysFor may pay the password stretch here the first time,
// and its error ends the exchange.
Result<Bytes> V3Peer::encode(Clock::time_point now) {
    auto localized = keys_.keysFor(engineId_);
    if (!localized) return localized.error();
    const User& user = keys_.user();
    V3Message message;
    message.msgId = awaitedMsgId_ = nextMsgId_;
    nextMsgId_ = (nextMsgId_ + 1) & 0x7FFFFFFF;
    message.flags = {.auth = user.auth != AuthProtocol::none, .priv = user.priv != PrivProtocol::none,
                     .reportable = true};
    message.security.engineId = engineId_;
    message.security.boots = boots_;
    message.security.time = engineTime(now);
    message.security.userName = user.name;
    message.scoped = {.contextEngineId = engineId_, .contextName = contextName_, .pdu = *pending_};
    SecurityKeys keys{.auth = user.auth, .authKey = localized->auth, .priv = user.priv,
                      .privKey = localized->priv, .salt = salt_++};
    return encodeV3(message, keys);
}

// Starts a new exchange: it clears the per-exchange flags, so each request may re-sync and
// re-discover once.
Result<Bytes> V3Peer::request(const Pdu& pdu, std::string contextName, Clock::time_point now) {
    pending_ = pdu;
    contextName_ = std::move(contextName);
    resynced_ = false;
    rediscovered_ = false;
    heard_ = false;
    discovering_ = !knowsEngine();
    return discovering_ ? discoveryProbe() : encode(now);
}

// Boots, time and the cached localised keys stay; the next request only goes through discovery
// again.
void V3Peer::forgetEngine() {
    engineId_.clear();
    synced_ = false;
}

// With privacy, silence after discovery with nothing authenticated heard points at the privacy
// key, because such an agent drops what it cannot decrypt without sending a Report.
std::string V3Peer::onSilence() const {
    if (discovering_) return v3NoDiscovery;
    if (keys_.user().priv != PrivProtocol::none && !heard_) return v3SilentToPrivacy;
    return {};
}

V3Peer::Step V3Peer::resendOrFail(Clock::time_point now) {
    auto message = encode(now);
    if (!message) return failWith(message.error().message);
    return Step{.kind = Step::Kind::resend, .message = std::move(*message)};
}

V3Peer::Step V3Peer::onReport(const Pdu& report, bool authenticated, const SecurityParameters& security,
                              Clock::time_point now) {
    // The counter that names the problem is the first binding's OID.
    if (report.bindings.empty()) return drop("a Report without a counter");
    const Oid& counter = report.bindings.front().oid;
    if (counter == usmStatsUnknownEngineIDs) {
        // Discovery's answer; later, an engine that changed its ID (once).
        if (!discovering_ && (rediscovered_ || security.engineId == engineId_)) return drop("engine ID report again");
        rediscovered_ = !discovering_;
        discovering_ = false;
        engineId_ = security.engineId;
        synced_ = false;
        learnTime(security.boots, security.time, now);
        return resendOrFail(now);
    }
    // While discovering, only the unknown-engine Report is acted on.
    if (discovering_) return drop("a Report other than discovery's while discovering");
    if (counter == usmStatsNotInTimeWindows) {
        // Only an authenticated Report may move our clock, and only once per request.
        if (!authenticated) return drop("unauthenticated time window report");
        // A second out-of-window Report after one re-sync means the clocks still disagree, so the
        // exchange fails instead of resending again.
        if (resynced_) return failWith(v3NotInTime);
        resynced_ = true;
        synced_ = true;
        learnTime(security.boots, security.time, now);
        return resendOrFail(now);
    }
    if (counter == usmStatsUnknownUserNames) return failWith(v3UnknownUser);
    if (counter == usmStatsWrongDigests) return failWith(v3WrongAuthPassword);
    if (counter == usmStatsDecryptionErrors) return failWith(v3WrongPrivPassword);
    if (counter == usmStatsUnsupportedSecLevels) return failWith(v3Unsupported);
    return failWith(fill(v3Refused, oidText(counter)));
}

V3Peer::Step V3Peer::onAnswer(ByteView bytes, Clock::time_point now) {
    if (!pending_) return drop("no request under way");
    auto envelope = decodeV3Envelope(bytes, awaitedMsgId_);
    if (!envelope) return drop(envelope.error().message);
    const User& user = keys_.user();
    bool authenticated = envelope->flags.auth;

    SecurityKeys keys;
    // Starts as empty keys, so an unauthenticated message is opened with the default SecurityKeys.
    Result<LocalizedKeys> localized = LocalizedKeys{};
    if (authenticated) {
        // Only this engine's keys; an answer naming another engine cannot be checked.
        if (discovering_ || envelope->security.engineId != engineId_ || user.auth == AuthProtocol::none)
            return drop("authenticated by an engine we do not hold keys for");
        localized = keys_.keysFor(engineId_);
        if (!localized) return failWith(localized.error().message);
        keys = {.auth = user.auth, .authKey = localized->auth, .priv = user.priv, .privKey = localized->priv};
    }
    Opened opened = openV3(bytes, *envelope, keys);
    switch (opened.failure) {
    case OpenFailure::none: break;
    // Every other open failure only drops the datagram, since an unchecked message cannot end the
    // exchange.
    case OpenFailure::undecryptable:
        // Its digest held: the switch itself sealed it with another privacy key.
        return failWith(v3WrongPrivPassword);
    default: return drop(opened.detail);
    }

    heard_ = heard_ || authenticated;
    const auto& security = envelope->security;
    // For example, with boots_ 5 and an estimate of 1000, a Response at boots 5, time 849 is
    // dropped and one at time 850 passes. Boots at maxInteger31 is always refused. Reports skip
    // this check and go to onReport.
    if (authenticated && synced_ && opened.scoped.pdu.type != PduType::report) {
        // RFC 3414's time window, as the side that is not authoritative sees it.
        if (security.boots == maxInteger31 || security.boots < boots_ ||
            (security.boots == boots_ && security.time < engineTime(now) - timeWindowSeconds))
            return drop("outside the time window");
    }
    if (authenticated && opened.scoped.pdu.type != PduType::report) {
        // The clock only moves forward, to higher boots or a later time, unless it was not yet
        // synced.
        if (!synced_ || security.boots > boots_ || (security.boots == boots_ && security.time > latestTime_)) {
            learnTime(security.boots, security.time, now);
            synced_ = true;
        }
    }

    const Pdu& pdu = opened.scoped.pdu;
    if (pdu.type == PduType::report) return onReport(pdu, authenticated, security, now);
    if (pdu.type != PduType::response) return drop("neither a Response nor a Report");
    if (discovering_) return drop("a Response before discovery ended");
    if (user.auth != AuthProtocol::none && !authenticated) return drop("an unauthenticated Response");
    if (user.priv != PrivProtocol::none && !envelope->flags.priv) return drop("an unencrypted Response");
    if (pdu.requestId != pending_->requestId) return drop("another request ID");
    Step step{.kind = Step::Kind::answer, .pdu = pdu};
    // Clearing pending_ makes any later datagram for this exchange drop as "no request under way".
    pending_.reset();
    return step;
}

}  // namespace snmp
