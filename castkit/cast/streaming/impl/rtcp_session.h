#ifndef CASTKIT_CAST_STREAMING_IMPL_RTCP_SESSION_H_
#define CASTKIT_CAST_STREAMING_IMPL_RTCP_SESSION_H_

#include <chrono>
#include <cstdint>

#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

// Maps the monotonic clock to NTP timestamps and back. The NTP clock is
// anchored to the wall clock once, to the whole second, and then advances
// with the monotonic clock.
class NtpTimeConverter {
 public:
  NtpTimeConverter(Clock::time_point start_time,
                   std::chrono::seconds since_unix_epoch);

  NtpTimestamp ToNtpTimestamp(Clock::time_point t) const;
  Clock::time_point ToLocalTime(NtpTimestamp ntp) const;

  Clock::time_point start_time() const { return start_time_; }
  int64_t ntp_seconds_at_start() const { return ntp_seconds_at_start_; }

 private:
  Clock::time_point start_time_;
  int64_t ntp_seconds_at_start_;
};

// The RTCP identity of one stream: its two SSRCs and its start time.
class RtcpSession {
 public:
  RtcpSession(Ssrc sender_ssrc, Ssrc receiver_ssrc, Clock::time_point start_time);
  RtcpSession(const RtcpSession&) = delete;
  RtcpSession& operator=(const RtcpSession&) = delete;

  Ssrc sender_ssrc() const { return sender_ssrc_; }
  Ssrc receiver_ssrc() const { return receiver_ssrc_; }
  Clock::time_point start_time() const { return start_time_; }
  const NtpTimeConverter& ntp_converter() const { return ntp_converter_; }

 private:
  const Ssrc sender_ssrc_;
  const Ssrc receiver_ssrc_;
  const Clock::time_point start_time_;
  const NtpTimeConverter ntp_converter_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_RTCP_SESSION_H_
