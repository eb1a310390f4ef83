// The monotonic clock of the streaming side, counted in microseconds.
//
// Clock::time_point and Clock::duration are signed 64-bit microsecond counts
// (std::chrono types, so arithmetic between them is checked by the compiler).
// Objects that need the time keep a ClockNowFunctionPtr (`now_function_`),
// normally &Clock::now; tests hand in FakeClock::now instead.
#ifndef CASTKIT_PLATFORM_API_TIME_H_
#define CASTKIT_PLATFORM_API_TIME_H_

#include <chrono>
#include <cstdint>
#include <ostream>

namespace castkit {

class Clock {
 public:
  using rep = int64_t;
  using period = std::micro;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  // Reads the monotonic system clock (nanoseconds) and divides by 1000.
  static time_point now() noexcept;
};

using ClockNowFunctionPtr = Clock::time_point (*)();

// Whole seconds since 1970-01-01 00:00 UTC, rounded toward minus infinity.
std::chrono::seconds GetWallTimeSinceUnixEpoch() noexcept;

// "1500 µs", "-5 µs-ticks", "20 ms".
std::ostream& operator<<(std::ostream& os, const Clock::duration& d);
std::ostream& operator<<(std::ostream& os, const Clock::time_point& t);
std::ostream& operator<<(std::ostream& os, const std::chrono::milliseconds& d);

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_API_TIME_H_
