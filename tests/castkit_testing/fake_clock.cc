#include "tests/castkit_testing/fake_clock.h"

#include <atomic>

#include "castkit/util/logging.h"

namespace castkit::testing {
namespace {

std::atomic<bool> g_clock_exists{false};
std::atomic<Clock::rep> g_now_micros{0};

}  // namespace

FakeClock::FakeClock(Clock::time_point start) {
  const bool clock_existed = g_clock_exists.exchange(true);
  CK_CHECK(!clock_existed) << "only one FakeClock may exist at a time";
  g_now_micros = start.time_since_epoch().count();
}

FakeClock::~FakeClock() {
  g_clock_exists = false;
}

// static
Clock::time_point FakeClock::now() {
  CK_CHECK(g_clock_exists.load()) << "FakeClock::now() without a FakeClock";
  return Clock::time_point(Clock::duration(g_now_micros.load()));
}

void FakeClock::Advance(Clock::duration delta) {
  g_now_micros += delta.count();
}

void FakeClock::SetNow(Clock::time_point t) {
  g_now_micros = t.time_since_epoch().count();
}

}  // namespace castkit::testing
