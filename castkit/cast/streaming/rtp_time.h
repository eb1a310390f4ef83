#ifndef CASTKIT_CAST_STREAMING_RTP_TIME_H_
#define CASTKIT_CAST_STREAMING_RTP_TIME_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "castkit/platform/api/time.h"

namespace castkit::cast {

// A count of RTP timebase ticks, held at full width; the wire carries its low
// 32 bits.
class RtpTime {
 public:
  constexpr RtpTime() = default;
  constexpr explicit RtpTime(int64_t ticks) : ticks_(ticks) {}

  constexpr int64_t value() const { return ticks_; }
  constexpr uint32_t lower_32_bits() const { return static_cast<uint32_t>(ticks_); }

  constexpr int64_t operator-(RtpTime o) const { return ticks_ - o.ticks_; }
  constexpr RtpTime operator+(int64_t ticks) const { return RtpTime(ticks_ + ticks); }
  constexpr RtpTime operator+(RtpTime o) const { return RtpTime(ticks_ + o.ticks_); }
  constexpr RtpTime& operator+=(int64_t ticks) {
    ticks_ += ticks;
    return *this;
  }

  constexpr bool operator==(RtpTime o) const { return ticks_ == o.ticks_; }
  constexpr bool operator!=(RtpTime o) const { return ticks_ != o.ticks_; }
  constexpr bool operator<(RtpTime o) const { return ticks_ < o.ticks_; }
  constexpr bool operator<=(RtpTime o) const { return ticks_ <= o.ticks_; }
  constexpr bool operator>(RtpTime o) const { return ticks_ > o.ticks_; }
  constexpr bool operator>=(RtpTime o) const { return ticks_ >= o.ticks_; }

  // "RTP@90000".
  std::string ToString() const;

 private:
  int64_t ticks_ = 0;
};

std::ostream& operator<<(std::ostream& out, RtpTime t);

// (ticks / timebase) seconds, in microseconds; saturates at the 64-bit range
// and rounds halves away from zero.
Clock::duration TicksToDuration(int64_t ticks, int rtp_timebase);
Clock::duration TicksToDuration(RtpTime ticks, int rtp_timebase);

// The inverse: (microseconds / 1e6) x timebase ticks, rounded and saturated
// the same way.
RtpTime DurationToTicks(Clock::duration duration, int rtp_timebase);

// Double to signed 64-bit: saturated, halves rounded away from zero.
int64_t SaturatedRound(double value);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_RTP_TIME_H_
