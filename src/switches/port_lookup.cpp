// The port lookup (see port_lookup.hpp).
#include "switches/port_lookup.hpp"

#include "switches/reach.hpp"

#include "common/clock.hpp"
#include "json/json.hpp"
#include "switches/bridge_tables.hpp"

#include <algorithm>
#include <set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace switches {

namespace {

// glibc keeps freed memory in its arenas for later; a lookup of a large
// (or hostile) switch's tables should not stay on the computer's books.
void giveMemoryBack() {
#if defined(__GLIBC__)
    // Argument 0 asks glibc to keep no extra padding at the top of the heap while it hands the
    // freed memory back.
    malloc_trim(0);
#endif
}

}  // namespace

// Keys go out in a fixed order. vlan is written only when set, behind's address only when it is
// not empty, and sameMacAs only when it has entries.
void writeJson(json::Writer& w, const Snapshot& snapshot) {
    w.beginObject().key("at").integer(snapshot.at).key("busy").boolean(snapshot.busy).key("ports").beginObject();
    for (const auto& [camera, port] : snapshot.ports) {
        w.key(camera).beginObject();
        w.key("switch").string(port.switchAddress).key("name").string(port.switchName);
        w.key("port").string(port.port).key("shared").boolean(port.shared);
        if (port.vlan) w.key("vlan").integer(*port.vlan);
        if (port.behind) {
            w.key("behind").beginObject().key("name").string(port.behind->name).key("port").string(port.behind->port);
            if (!port.behind->address.empty()) w.key("address").string(port.behind->address);
            w.endObject();
        }
        if (!port.sameMacAs.empty()) {
            w.key("sameMacAs").beginArray();
            for (const auto& other : port.sameMacAs) w.string(other);
            w.endArray();
        }
        w.endObject();
    }
    w.endObject().key("problems").beginArray();
    for (const auto& problem : snapshot.problems)
        w.beginObject().key("switch").string(problem.switchAddress).key("message").string(problem.message).endObject();
    w.endArray().endObject();
}

std::string portsJson(const Snapshot& snapshot) {
    json::Writer w;
    writeJson(w, snapshot);
    return w.take();
}

PortLookup::PortLookup(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)), list_(folder_) {
    // The thread starts in the constructor's body, so every member that run() touches is already
    // initialised.
    thread_ = std::thread([this] { run(); });
}

PortLookup::~PortLookup() { stop(); }

bool PortLookup::lookUp(std::vector<std::string> targets, bool full) {
    std::lock_guard lock(mutex_);
    // busy is set here, under the lock, rather than by the thread. A second call made before the
    // thread wakes therefore still sees it and joins. It stays true until publish(list, true).
    if (stopping_ || last_.busy) return false;
    last_.busy = true;
    requested_ = true;
    nextFull_ = full;
    nextTargets_ = std::move(targets);
    // requested_ is the wait predicate in run(), so the wake cannot be lost even if the thread is
    // not waiting yet.
    wake_.notify_one();
    return true;
}

Snapshot PortLookup::snapshot() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void PortLookup::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // stopping_ and running_ share this lock with runLookup. A lookup either sees stopping_
        // before it registers its io_context, or its io_context is stopped here.
        if (running_) running_->stop();
        wake_.notify_one();
    }
    // The join happens outside the lock, because run() needs the lock to see stopping_ and leave.
    if (thread_.joinable()) thread_.join();
}

void PortLookup::run() {
    for (;;) {
        std::vector<std::string> targets;
        bool full = false;
        {
            std::unique_lock lock(mutex_);
            // stopping_ is checked first, so a stop wins over a pending request.
            wake_.wait(lock, [&] { return stopping_ || requested_; });
            if (stopping_) return;
            requested_ = false;
            targets = std::move(nextTargets_);
            full = nextFull_;
        }
        // switches() copies the list now, so a change to the list during the lookup does not touch
        // this one.
        runLookup(targets, switches(), full);
        giveMemoryBack();
    }
}

std::vector<ReadPlan> PortLookup::plans(const std::vector<std::string>& targets,
                                        const std::map<std::string, Mac>& computerMacs,
                                        const std::vector<Switch>& list, bool full) {
    const auto now = std::chrono::steady_clock::now();
    // targets_ still holds the previous lookup's targets here; runLookup replaces it only after
    // plans returns.
    const std::set<std::string> before(targets_.begin(), targets_.end());
    const bool newTargets = std::ranges::any_of(targets, [&](const auto& t) { return !before.contains(t); });
    std::vector<Tables> read;
    for (const auto& [address, outcome] : outcomes_)
        if (outcome.tables) read.push_back(*outcome.tables);
    auto macs = targetMacs(targets, computerMacs, read);
    std::set<Mac> cameras;
    for (const auto& [target, mac] : macs) cameras.insert(mac);
    std::map<std::string, Port> placed;
    {
        std::lock_guard lock(mutex_);
        // last_ is shared with snapshot(), so it is copied under the lock.
        placed = last_.ports;
    }
    // A camera whose MAC is known but that no switch holds.
    const bool unplaced = std::ranges::any_of(macs, [&](const auto& m) { return !placed.contains(m.first); });

    std::vector<ReadPlan> plans(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto& plan = plans[i];
        // Set on every switch's plan whenever the neighbour table lacked any target. For example,
        // it is set when 2 of 3 targets were found.
        plan.arp = computerMacs.size() < targets.size();
        auto outcome = outcomes_.find(list[i].address);
        // A plan left default has no previous tables. That happens for a full request, a new
        // target, a switch never read, or one whose last read failed.
        if (full || newTargets || outcome == outcomes_.end() || !outcome->second.tables) continue;
        // For example, with the default 10-minute spacing, a full read that ended 12 minutes ago
        // counts as spaced.
        const bool spaced = now - outcome->second.fullAt >= options_.fullReadSpacing;
        // A camera on no switch forces a full read, but only once the spacing has passed.
        if (unplaced && spaced) continue;
        plan.previous = *outcome->second.tables;
        plan.cameras = cameras;
        plan.fullWhenMoved = spaced;
    }
    return plans;
}

void PortLookup::runLookup(const std::vector<std::string>& targets, const std::vector<Switch>& list, bool full) {
    // Outcomes of switches no longer in the list are dropped, so publish and wordSilentSwitches
    // see only listed ones.
    std::erase_if(outcomes_, [&](const auto& kept) {
        return std::ranges::none_of(list, [&](const Switch& s) { return s.address == kept.first; });
    });
    // With no switches, the neighbour table is not read at all.
    auto computerMacs = list.empty() ? std::map<std::string, Mac>{} : options_.neighbours(targets);
    std::vector<ReadPlan> readPlans;
    if (!list.empty()) readPlans = plans(targets, computerMacs, list, full);
    // This is set after plans(), which compares the new targets against the old ones.
    targets_ = targets;
    computerMacs_ = std::move(computerMacs);
    if (!list.empty()) {
        boost::asio::io_context io;
        {
            std::lock_guard lock(mutex_);
            // stopping_ is checked before running_ is registered, under the same lock that stop()
            // takes.
            if (stopping_) return;
            running_ = &io;
        }
        readSwitches(io, list, options_.timing, readPlans, [&](std::size_t i, SwitchRead read) {
            auto& outcome = outcomes_[list[i].address];
            outcome.tables = std::move(read.tables);
            outcome.requests = read.requests;
            // fullAt moves only on a full read; plans() measures the spacing from it.
            if (read.full) outcome.fullAt = std::chrono::steady_clock::now();
            // An in-between publish keeps busy true and the previous end time.
            publish(list, false);
        });
        std::lock_guard lock(mutex_);
        // running_ is cleared before io goes out of scope, so stop() never reaches a destroyed
        // io_context.
        running_ = nullptr;
        if (stopping_) return;
    }
    // This runs after all reads, so silent switches are pinged once, together.
    wordSilentSwitches();
    publish(list, true);
}

void PortLookup::wordSilentSwitches() {
    // A switch that never answered (v2c) or never answered discovery (v3):
    // a ping tells a dead address from an agent that keeps quiet.
    std::vector<std::string> silent;
    std::vector<std::string_view> quietWords;
    for (const auto& [address, outcome] : outcomes_) {
        if (outcome.tables) continue;
        const std::string& message = outcome.tables.error().message;
        // Only the two no-answer messages get a ping. Any other failure keeps its own message.
        if (message != noAnswerMessage && message != snmp::v3NoDiscovery) continue;
        silent.push_back(address);
        quietWords.push_back(message == noAnswerMessage ? silentAgentMessage : silentV3AgentMessage);
    }
    auto reach = pingAll(silent);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        // unknown, where this computer cannot ping, keeps the original message.
        if (reach[i] == Reach::unknown) continue;
        outcomes_[silent[i]].tables =
            Error{std::string(reach[i] == Reach::answers ? quietWords[i] : unreachableSwitchMessage)};
    }
}

void PortLookup::publish(const std::vector<Switch>& list, bool ended) {
    Snapshot next;
    std::vector<Tables> read;
    for (const auto& s : list) {
        auto outcome = outcomes_.find(s.address);
        // A listed switch with no outcome yet adds no requests, no problems and no tables.
        if (outcome == outcomes_.end()) continue;
        next.requests[s.address] = outcome->second.requests;
        if (!outcome->second.tables) {
            next.problems.push_back({s.address, outcome->second.tables.error().message});
            continue;
        }
        const Tables& tables = *outcome->second.tables;
        for (const auto& note : tables.notes) next.problems.push_back({s.address, note});
        read.push_back(tables);
    }
    std::vector<std::string> listed;
    for (const auto& s : list) listed.push_back(s.address);
    // The ports come from this lookup's targets and neighbour MACs. The tables come from each
    // switch's latest outcome, including ones read in earlier lookups.
    auto placement = findPorts(targetMacs(targets_, computerMacs_, read), read, listed);
    next.ports = std::move(placement.ports);
    next.problems.insert(next.problems.end(), placement.problems.begin(), placement.problems.end());

    std::lock_guard lock(mutex_);
    // at moves only when the lookup ends; the in-between publishes keep the last end time.
    next.at = ended ? nowMillis() : last_.at;
    next.busy = !ended;
    last_ = std::move(next);
}

}  // namespace switches
