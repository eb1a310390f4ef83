#include "castkit/cast/streaming/impl/rtcp_session.h"

#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01 (Unix epoch).
constexpr int64_t kNtpEpochOffsetSeconds = INT64_C(2208988800);

}  // namespace

NtpTimeConverter::NtpTimeConverter(Clock::time_point start_time,
                                   std::chrono::seconds since_unix_epoch)
    : start_time_(start_time),
      ntp_seconds_at_start_(since_unix_epoch.count() + kNtpEpochOffsetSeconds) {}

NtpTimestamp NtpTimeConverter::ToNtpTimestamp(Clock::time_point t) const {
  const int64_t d = (t - start_time_).count();
  const int64_t s = d / 1000000;
  const int64_t r = d - s * 1000000;
  const uint64_t seconds = static_cast<uint64_t>(ntp_seconds_at_start_ + s);
  const int64_t fraction = r * (int64_t{1} << 26) / 15625;
  return (seconds << 32) | static_cast<uint32_t>(fraction);
}

Clock::time_point NtpTimeConverter::ToLocalTime(NtpTimestamp ntp) const {
  int64_t s = static_cast<int64_t>(ntp >> 32);
  if (s <= kNtpEpochOffsetSeconds) {
    s += int64_t{1} << 32;  // the next NTP era
  }
  const int64_t fraction_us =
      static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * 15625) >> 26);
  return start_time_ +
         Clock::duration((s - ntp_seconds_at_start_) * 1000000 + fraction_us);
}

RtcpSession::RtcpSession(Ssrc sender_ssrc,
                         Ssrc receiver_ssrc,
                         Clock::time_point start_time)
    : sender_ssrc_(sender_ssrc),
      receiver_ssrc_(receiver_ssrc),
      start_time_(start_time),
      ntp_converter_(start_time, GetWallTimeSinceUnixEpoch()) {
  CK_CHECK_NE(sender_ssrc_, kNullSsrc);
  CK_CHECK_NE(receiver_ssrc_, kNullSsrc);
  CK_CHECK_NE(sender_ssrc_, receiver_ssrc_);
}

}  // namespace castkit::cast
