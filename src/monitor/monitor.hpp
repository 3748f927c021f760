// The engine's one state holder: the snapshot the page polls, the sessions
// and their run control, and the three routes of the engine.
// (Interface draft: the engine's owner completes it.)
#pragma once

#include "main/http_types.hpp"
#include "monitor/plan.hpp"
#include "probe/probe.hpp"

class Monitor {
public:
    explicit Monitor(Probe probe);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    Status start(const Config& plan);
    void stop();
    // The snapshot as the JSON value of GET /api/state (no line feed).
    std::string stateJson();
};

// GET and HEAD /api/state, POST /api/start, POST /api/stop.
void serveState(Monitor& monitor, const Request& req, Response& res);
void serveStart(Monitor& monitor, const Request& req, Response& res);
void serveStop(Monitor& monitor, const Request& req, Response& res);
