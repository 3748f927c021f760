// The switch lookup engine: the crew's switch list and the last port
// lookup, for the routes and the session's monitor. It knows no HTTP.
//
//   Engine engine(dataFolder);        // loads switches.json (beside labels.json)
//   engine.loadProblem();             // why the kept list was not read, if so
//
//   /api/switches       engine.list() (list.hpp), described with its routes
//   GET  /api/ports     portsJson(engine.snapshot())
//   POST /api/ports     engine.lookUp(sessionTargets); portsJson(engine.snapshot())
//   monitor             engine.lookUp(targets) after each discovery pass and
//                       every 60 s while a session runs, when
//                       !engine.switches().empty()
//
// Threads: every call is thread-safe and returns at once. One lookup runs at a time on the
// engine's own thread (started with the engine); a lookUp while one runs
// joins it (its targets are not used). A lookup reads the neighbour table
// for the targets' MAC addresses, then every switch at once (at most two
// tries of 1.5 s for a switch that does not answer), and replaces the
// whole result when it ends; the result names only that lookup's targets,
// so a caller whose targets changed since asks again. Lifetime: the
// destructor (or stop) ends a running lookup within a moment and joins the
// thread; later lookUp calls do nothing.
#pragma once

#include "common/result.hpp"
#include "switches/client.hpp"
#include "switches/list.hpp"
#include "switches/mapping.hpp"
#include "switches/neighbours.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace json {
class Writer;
}

namespace switches {

// A switch that could not be read in the last lookup, and why.
struct Problem {
    std::string switchAddress;
    std::string message;

    bool operator==(const Problem&) const = default;
};

// The last finished lookup, and whether one runs now.
struct Snapshot {
    std::int64_t at = 0;                  // its end, ms since the epoch; 0 before any
    bool busy = false;                    // a lookup runs now
    std::map<std::string, Port> ports;    // camera address -> port, of its targets only
    std::vector<Problem> problems;        // of that lookup only, in the list's order
};

// {"at":…,"busy":…,"ports":{"<camera>":{"switch","name","port","shared"}},
//  "problems":[{"switch","message"}]}
void writeJson(json::Writer& w, const Snapshot& snapshot);
std::string portsJson(const Snapshot& snapshot);

using NeighbourReader = std::function<std::map<std::string, Mac>(const std::vector<std::string>&)>;

struct EngineOptions {
    Timing timing;
    NeighbourReader neighbours = readNeighbours;  // tests give their own
};

class Engine {
public:
    using Options = EngineOptions;

    // Loads the kept list from `folder`; a file that cannot be read leaves
    // the list empty and its message in loadProblem().
    explicit Engine(std::filesystem::path folder, Options options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Status& loadProblem() const { return list_.loadProblem(); }

    std::vector<Switch> switches() const { return list_.switches(); }
    // The kept list, through which the routes change it.
    SwitchList& list() { return list_; }

    // Starts a lookup of these camera addresses unless one runs (then it
    // joins that one). False when it joined or the engine has stopped.
    bool lookUp(std::vector<std::string> targets);

    Snapshot snapshot() const;

    // Ends a running lookup (its result is dropped) and the thread.
    void stop();

private:
    void run();
    void runLookup(const std::vector<std::string>& targets, const std::vector<Switch>& list);

    const std::filesystem::path folder_;
    const Options options_;

    SwitchList list_;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    bool requested_ = false;
    std::vector<std::string> nextTargets_;
    boost::asio::io_context* running_ = nullptr;  // the running lookup's, to stop it
    Snapshot last_;
    std::thread thread_;
};

}  // namespace switches
