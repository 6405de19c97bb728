// The tracer's clock for idle periods: ticks of a platform clock, and their rate.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

#ifdef _WIN32
// Milliseconds since the system started.
inline std::uint64_t ReadTracerClock() { return static_cast<std::uint64_t>(GetTickCount64()); }
constexpr std::uint64_t kTracerClockRate = 1000;
#else
// Whole seconds of wall-clock time.
inline std::uint64_t ReadTracerClock() { return static_cast<std::uint64_t>(std::time(nullptr)); }
constexpr std::uint64_t kTracerClockRate = 1;
#endif
