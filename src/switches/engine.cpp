// The lookup engine (see engine.hpp).
#include "switches/engine.hpp"

#include "json/json.hpp"
#include "switches/reach.hpp"

#include <algorithm>

#include <chrono>

namespace switches {

namespace {

// Wall-clock milliseconds since the epoch, the unit of Snapshot::at.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Cameras come out in the map's sorted address order; problems come out in the order the lookup
// recorded them.
void writeJson(json::Writer& w, const Snapshot& snapshot) {
    w.beginObject().key("at").integer(snapshot.at).key("busy").boolean(snapshot.busy).key("ports").beginObject();
    for (const auto& [camera, port] : snapshot.ports) {
        w.key(camera).beginObject();
        w.key("switch").string(port.switchAddress).key("name").string(port.switchName);
        w.key("port").string(port.port).key("shared").boolean(port.shared);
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

Engine::Engine(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)), list_(folder_) {
    // The thread starts last, in the body, so run() sees every member already built.
    thread_ = std::thread([this] { run(); });
}

// Joining here keeps run() from touching members after they are destroyed.
Engine::~Engine() { stop(); }

bool Engine::lookUp(std::vector<std::string> targets) {
    std::lock_guard lock(mutex_);
    if (stopping_ || last_.busy) return false;
    // Busy is set under the lock by the caller, not by the engine thread, so a second call made
    // before the thread wakes is already refused; a finished lookup clears it by replacing last_
    // with a fresh Snapshot.
    last_.busy = true;
    requested_ = true;
    nextTargets_ = std::move(targets);
    wake_.notify_one();
    return true;
}

Snapshot Engine::snapshot() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void Engine::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Stopping the running io_context makes readSwitches return early on the engine thread.
        if (running_) running_->stop();
        wake_.notify_one();
    }
    // Joined outside the lock, because run() needs the lock to see stopping_ and leave.
    if (thread_.joinable()) thread_.join();
}

void Engine::run() {
    for (;;) {
        std::vector<std::string> targets;
        {
            std::unique_lock lock(mutex_);
            // The predicate also covers a notify sent before the thread began waiting, and
            // spurious wakeups.
            wake_.wait(lock, [&] { return stopping_ || requested_; });
            if (stopping_) return;
            requested_ = false;
            targets = std::move(nextTargets_);
        }
        // switches() hands back a copy, so the routes may change the list while it is read.
        runLookup(targets, switches());
    }
}

void Engine::runLookup(const std::vector<std::string>& targets, const std::vector<Switch>& list) {
    Snapshot result;
    std::vector<Tables> read;
    if (!list.empty()) {
        auto macs = options_.neighbours(targets);
        boost::asio::io_context io;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Published under the lock, after the stopping_ check, so a stop() either prevents the
            // read or reaches this io_context.
            running_ = &io;
        }
        auto outcomes = readSwitches(io, list, options_.timing);
        {
            std::lock_guard lock(mutex_);
            running_ = nullptr;
            // A stopped lookup keeps the previous last_; its partial result is dropped.
            if (stopping_) return;
        }
        std::vector<std::string> silent;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!outcomes[i]) continue;
            if (outcomes[i]->ok()) {
                read.push_back(std::move(outcomes[i]->value()));
            } else {
                result.problems.push_back({list[i].address, outcomes[i]->error().message});
                if (result.problems.back().message == noAnswerMessage) silent.push_back(list[i].address);
            }
        }
        // A switch that said nothing: is the address dead, or the agent quiet?
        auto words = wordSilence(silent, noAnswerMessage);
        for (auto& problem : result.problems) {
            auto at = std::ranges::find(silent, problem.switchAddress);
            if (at != silent.end()) problem.message = words[at - silent.begin()];
        }
        result.ports = findPorts(macs, read);
    }
    std::lock_guard lock(mutex_);
    result.at = nowMs();
    last_ = std::move(result);
}

}  // namespace switches
