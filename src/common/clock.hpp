// The wall clock as every stored and reported time is kept: milliseconds
// since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

inline std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
