// FakeClock: a settable clock whose static now() serves as `now_function_`.
//
//   castkit::testing::FakeClock clock(Clock::time_point(std::chrono::seconds(100)));
//   Alarm alarm(&FakeClock::now, task_runner);
//   clock.Advance(std::chrono::milliseconds(10));
//
// One FakeClock may exist at a time (a second one is a fatal check); now()
// outside its life is a fatal check too. Reading and setting are atomic, so a
// real thread may read it while the test thread moves it.
#ifndef TESTS_CASTKIT_TESTING_FAKE_CLOCK_H_
#define TESTS_CASTKIT_TESTING_FAKE_CLOCK_H_

#include "castkit/platform/api/time.h"

namespace castkit::testing {

class FakeClock {
 public:
  explicit FakeClock(Clock::time_point start = Clock::time_point(std::chrono::seconds(1000)));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock();

  // The current fake time; usable as a ClockNowFunctionPtr.
  static Clock::time_point now();

  void Advance(Clock::duration delta);
  // Sets the time; it may move backwards (for tests of odd clocks).
  void SetNow(Clock::time_point t);
};

}  // namespace castkit::testing

#endif  // TESTS_CASTKIT_TESTING_FAKE_CLOCK_H_
