// Drives the port lookup once, for the simulated-switch tests:
//
//   switches_lookup <data folder> <switches JSON or -> <camera address>...
//
// With a JSON list, stores it first (a refusal prints its message and exits
// 2); with "-", uses the list kept in the folder. Then starts one lookup of
// the addresses, asks for a second one while it runs (which must join it),
// waits for it to finish (at most 60 s) and prints one JSON object:
// {"loadProblem","started","joined","busyAtOnce","ms","requests":{<switch>:<datagrams>},
//  "result":<GET /api/ports>}.
#include "json/json.hpp"
#include "switches/port_lookup.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: switches_lookup <data folder> <switches JSON or -> <address>...\n");
        return 64;
    }
    switches::PortLookup lookup(argv[1]);
    std::string list = argv[2];
    if (list != "-") {
        auto read = switches::readSwitchesJson(list);
        std::string refusal = read ? "" : read.error().message;
        if (read) {
            auto change = lookup.list().replace(*read);
            if (change.outcome != switches::ListChange::Outcome::saved) refusal = change.message;
        }
        if (!refusal.empty()) {
            std::printf("%s\n", json::errorBody(refusal).c_str());
            return 2;
        }
    }
    std::vector<std::string> targets(argv + 3, argv + argc);
    auto began = std::chrono::steady_clock::now();
    bool started = lookup.lookUp(targets);
    bool busyAtOnce = lookup.snapshot().busy;
    bool joined = !lookup.lookUp(targets);
    switches::Snapshot last;
    for (int i = 0; i < 3000; ++i) {
        last = lookup.snapshot();
        if (!last.busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    json::Writer w;
    w.beginObject();
    w.key("loadProblem").string(lookup.loadProblem().ok() ? "" : lookup.loadProblem().error().message);
    w.key("started").boolean(started).key("joined").boolean(joined).key("busyAtOnce").boolean(busyAtOnce);
    w.key("ms").integer(ms).key("requests").beginObject();
    for (const auto& [address, count] : last.requests) w.key(address).integer(static_cast<std::int64_t>(count));
    w.endObject().key("result");
    switches::writeJson(w, last);
    w.endObject();
    std::printf("%s\n", w.text().c_str());
    return 0;
}
