#include "castkit/cast/streaming/rtp_time.h"

#include <cmath>
#include <limits>

#include "castkit/util/logging.h"

namespace castkit::cast {

std::string RtpTime::ToString() const {
  return "RTP@" + std::to_string(ticks_);
}

std::ostream& operator<<(std::ostream& out, RtpTime t) {
  return out << t.ToString();
}

int64_t SaturatedRound(double value) {
  // 2^63 is exactly representable as a double.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kTwoTo63) {
    return std::numeric_limits<int64_t>::max();
  }
  if (value <= -kTwoTo63) {
    return std::numeric_limits<int64_t>::min();
  }
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= kTwoTo63) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(rounded);
}

Clock::duration TicksToDuration(int64_t ticks, int rtp_timebase) {
  CK_CHECK_GT(rtp_timebase, 0);
  const double seconds = static_cast<double>(ticks) / rtp_timebase;
  return Clock::duration(SaturatedRound(seconds * 1000000.0));
}

Clock::duration TicksToDuration(RtpTime ticks, int rtp_timebase) {
  return TicksToDuration(ticks.value(), rtp_timebase);
}

RtpTime DurationToTicks(Clock::duration duration, int rtp_timebase) {
  const double seconds = static_cast<double>(duration.count()) / 1000000.0;
  return RtpTime(SaturatedRound(seconds * rtp_timebase));
}

}  // namespace castkit::cast
