// The instance hand-over: when the port is taken, ask whoever holds it
// whether it is a running copy of this service.
#pragma once

#include <chrono>

// True when GET /api/state on the port answers, within the time-out, with a
// body that begins with a JSON object that has a member "session" (any
// value, null included), whatever follows and whether or not the body ends.
bool runningCopyAnswers(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(1));
