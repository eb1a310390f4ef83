#include "castkit/cast/streaming/impl/bandwidth_estimator.h"

#include <algorithm>
#include <limits>

#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(
      value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(int max_packets_per_timeslice,
                                       Clock::duration timeslice_duration,
                                       Clock::time_point start_time)
    : max_packets_per_history_window_(max_packets_per_timeslice *
                                      TimesliceRing::kNumTimeslices),
      history_window_(timeslice_duration * TimesliceRing::kNumTimeslices),
      history_of_burst_packets_(timeslice_duration, start_time),
      history_of_acked_bytes_(timeslice_duration, start_time) {
  CK_CHECK_GT(max_packets_per_timeslice, 0);
  CK_CHECK_GT(timeslice_duration, Clock::duration::zero());
}

BandwidthEstimator::~BandwidthEstimator() = default;

void BandwidthEstimator::OnBurstComplete(int num_packets_sent, Clock::time_point when) {
  CK_CHECK_GE(num_packets_sent, 0);
  history_of_burst_packets_.Accumulate(num_packets_sent, when);
}

void BandwidthEstimator::OnRtcpReceived(Clock::time_point arrival_time,
                                        Clock::duration estimated_round_trip_time) {
  CK_CHECK_GE(estimated_round_trip_time, Clock::duration::zero());
  history_of_acked_bytes_.AdvanceWindowTo(arrival_time - estimated_round_trip_time);
}

void BandwidthEstimator::OnPayloadReceived(int payload_bytes_acknowledged,
                                           Clock::time_point ack_arrival_time,
                                           Clock::duration estimated_round_trip_time) {
  CK_CHECK_GE(payload_bytes_acknowledged, 0);
  CK_CHECK_LT(ack_arrival_time, Clock::time_point::max());
  CK_CHECK_GE(estimated_round_trip_time, Clock::duration::zero());
  history_of_acked_bytes_.Accumulate(payload_bytes_acknowledged,
                                     ack_arrival_time - estimated_round_trip_time);
}

int BandwidthEstimator::ComputeNetworkBandwidth() const {
  const Clock::duration overlap =
      std::min(history_of_burst_packets_.end_time(), history_of_acked_bytes_.end_time()) -
      std::max(history_of_burst_packets_.begin_time(), history_of_acked_bytes_.begin_time());
  if (overlap < history_window_ / 2) {
    return 0;
  }
  const int32_t num_packets = history_of_burst_packets_.Sum();
  if (num_packets <= 0) {
    return 0;
  }
  const int64_t transmit_duration_us =
      int64_t{num_packets} * history_window_.count() / max_packets_per_history_window_;
  CK_CHECK_GT(transmit_duration_us, 0);
  const int64_t num_bytes = history_of_acked_bytes_.Sum();
  return SaturateToInt32(num_bytes * 8000000 / transmit_duration_us);
}

BandwidthEstimator::TimesliceRing::TimesliceRing(Clock::duration timeslice_duration,
                                                 Clock::time_point begin_time)
    : timeslice_duration_(timeslice_duration), begin_time_(begin_time) {}

void BandwidthEstimator::TimesliceRing::AdvanceWindowTo(Clock::time_point until) {
  const Clock::time_point end = end_time();
  if (until < end) {
    return;
  }
  const int64_t advance_count = (until - end) / timeslice_duration_ + 1;
  begin_time_ += advance_count * timeslice_duration_;
  const int num_cleared =
      static_cast<int>(std::min<int64_t>(advance_count, kNumTimeslices));
  for (int i = 0; i < num_cleared; ++i) {
    ring_[static_cast<uint8_t>(tail_ + i)] = 0;
  }
  tail_ = static_cast<uint8_t>(tail_ + num_cleared);
}

void BandwidthEstimator::TimesliceRing::Accumulate(int32_t amount, Clock::time_point when) {
  if (when < begin_time_) {
    return;
  }
  AdvanceWindowTo(when);
  const int64_t offset = (when - begin_time_) / timeslice_duration_;
  int32_t& slot = ring_[static_cast<uint8_t>(tail_ + offset)];
  slot = SaturateToInt32(int64_t{slot} + amount);
}

int32_t BandwidthEstimator::TimesliceRing::Sum() const {
  int64_t sum = 0;
  for (int32_t amount : ring_) {
    sum += amount;
  }
  return SaturateToInt32(sum);
}

}  // namespace castkit::cast
