#include "castkit/platform/api/time.h"

#include <time.h>

#include <cmath>

namespace castkit {

Clock::time_point Clock::now() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return time_point(duration(nanos / 1000));
}

std::chrono::seconds GetWallTimeSinceUnixEpoch() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), so tv_sec is already the floor.
  return std::chrono::seconds(static_cast<int64_t>(ts.tv_sec));
}

std::ostream& operator<<(std::ostream& os, const Clock::duration& d) {
  return os << d.count() << " \xc2\xb5s";
}

std::ostream& operator<<(std::ostream& os, const Clock::time_point& t) {
  return os << t.time_since_epoch().count() << " \xc2\xb5s-ticks";
}

std::ostream& operator<<(std::ostream& os, const std::chrono::milliseconds& d) {
  return os << d.count() << " ms";
}

}  // namespace castkit
