// The port lookup: the crew's switch list and the lookups of the cameras'
// switch ports, for the routes and the session's triggers. It knows no
// HTTP (the routes that use it are described in main/routes.cpp).
//
// Threads: every call is thread-safe and returns at once (the list's
// replace, which writes the file, is the list's: list.hpp). One lookup runs at a time on the
// lookup's own thread (started with it); a lookUp while one runs joins it
// (its targets are not used). A lookup reads the neighbour table for the
// targets' MAC addresses, then every switch at once, each within its own
// time budget, and publishes each switch's outcome as it ends: the ports
// are worked out again from every switch's latest outcome (a switch not
// yet read in this lookup keeps its last). The result names only that
// lookup's targets, so a caller whose targets changed since asks again.
//
// What a switch is asked: its tables in full the first time, when asked
// for (`full`), when a target is new since the last lookup, and when a
// camera's entry moved or is gone or a camera is on no switch, the last
// two at most every fullReadSpacing; otherwise only the targets' entries
// of its last full read, each asked for alone, many to a request.
// Lifetime: the destructor (or stop) ends a running lookup within a moment
// and joins the thread; later lookUp calls do nothing.
#pragma once

#include "common/result.hpp"
#include "switches/agent.hpp"
#include "switches/bridge_tables.hpp"
#include "switches/list.hpp"
#include "switches/mapping.hpp"
#include "switches/neighbours.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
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

// The lookup's latest answer, and whether one runs now.
struct Snapshot {
    std::int64_t at = 0;                   // the last lookup's end, ms since the epoch; 0 before any
    bool busy = false;                     // a lookup runs now
    std::map<std::string, Port> ports;     // camera address -> port, of the latest targets only
    std::vector<Problem> problems;         // per switch in the list's order, then the unlisted switches
    std::map<std::string, std::size_t> requests;  // switch -> datagrams sent in its latest read
};

// {"at":…,"busy":…,"ports":{"<camera>":{"switch","name","port","shared"
//  [,"vlan"][,"behind":{"name","port"[,"address"]}][,"sameMacAs":[…]]}},
//  "problems":[{"switch","message"}]}
void writeJson(json::Writer& w, const Snapshot& snapshot);
std::string portsJson(const Snapshot& snapshot);

using NeighbourReader = std::function<std::map<std::string, Mac>(const std::vector<std::string>&)>;

// The least time between two full reads of one switch that only an
// unplaced, moved or gone camera asks for.
inline constexpr std::chrono::minutes fullReadSpacing{10};

struct PortLookupOptions {
    Timing timing;
    std::chrono::nanoseconds fullReadSpacing = switches::fullReadSpacing;
    NeighbourReader neighbours = readNeighbours;  // tests give their own
};

class PortLookup {
public:
    using Options = PortLookupOptions;

    // Loads the kept list from `folder`; a file that cannot be read leaves
    // the list empty and its message in loadProblem().
    explicit PortLookup(std::filesystem::path folder, Options options = {});
    ~PortLookup();
    PortLookup(const PortLookup&) = delete;
    PortLookup& operator=(const PortLookup&) = delete;

    const Status& loadProblem() const { return list_.loadProblem(); }

    std::vector<Switch> switches() const { return list_.switches(); }
    // The kept list, through which the routes change it.
    SwitchList& list() { return list_; }

    // Starts a lookup of these camera addresses unless one runs (then it
    // joins that one). False when it joined or the lookup has stopped.
    // `full`: every switch's tables read in full (the crew asked).
    bool lookUp(std::vector<std::string> targets, bool full = false);

    Snapshot snapshot() const;

    // Ends a running lookup (the switches not read by then keep their
    // last outcome) and the thread.
    void stop();

private:
    // One switch's latest outcome.
    struct Outcome {
        Result<Tables> tables = Error{};
        std::size_t requests = 0;
        std::chrono::steady_clock::time_point fullAt;  // its last full read's end
    };

    void run();
    void runLookup(const std::vector<std::string>& targets, const std::vector<Switch>& list, bool full);
    // How each switch is read this time (see above).
    std::vector<ReadPlan> plans(const std::vector<std::string>& targets, const std::map<std::string, Mac>& computerMacs,
                                const std::vector<Switch>& list, bool full);
    // A switch that said nothing: its problem tells a dead address from a quiet agent.
    void wordSilentSwitches();
    // Works out the ports again from every listed switch's latest outcome
    // and stores them for snapshot().
    void publish(const std::vector<Switch>& list, bool ended);

    const std::filesystem::path folder_;
    const Options options_;
    SwitchList list_;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    bool requested_ = false;
    bool nextFull_ = false;
    std::vector<std::string> nextTargets_;
    boost::asio::io_context* running_ = nullptr;  // the running lookup's, to stop it
    Snapshot last_;

    // The lookup thread's alone.
    std::vector<std::string> targets_;         // the running or last lookup's
    std::map<std::string, Mac> computerMacs_;  // of those targets
    std::map<std::string, Outcome> outcomes_;  // switch address -> latest outcome

    std::thread thread_;
};

}  // namespace switches
