#pragma once
// The one clock the certificate and token code reads; tests pin it to check expiry windows.
#include <chrono>
#include <functional>

namespace bn::util {

using SysTime = std::chrono::system_clock::time_point;

SysTime Now();
// An empty function gives back the system clock.
void SetClock(std::function<SysTime()> now);

}  // namespace bn::util
