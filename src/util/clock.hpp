#pragma once
// The one clock the certificate and token code reads; tests pin it to check expiry windows.
#include <chrono>
#include <functional>

namespace bn::util {

using SysTime = std::chrono::system_clock::time_point;

SysTime Now();
// An empty function gives back the system clock.
void SetClock(std::function<SysTime()> now);

// Periods that are long in production are shortened for tests through the environment: BN_<NAME>_MS,
// a positive count of milliseconds that a timer can take, replaces the default; anything else keeps it.
void PeriodFromEnvironment(const char* name, std::chrono::milliseconds& period);

// For tests of minutes-long windows in a running process: when BN_CLOCK_OFFSET_FILE names a file,
// the clock runs that many seconds (a signed integer, read at every call) ahead of the system
// clock; a missing or unreadable file means no offset. Without the variable nothing changes.
void ClockFromEnvironment();

}  // namespace bn::util
