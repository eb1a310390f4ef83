#ifndef CASTKIT_CAST_STREAMING_IMPL_BANDWIDTH_ESTIMATOR_H_
#define CASTKIT_CAST_STREAMING_IMPL_BANDWIDTH_ESTIMATOR_H_

#include <array>
#include <cstdint>

#include "castkit/platform/api/time.h"

namespace castkit::cast {

// Estimates the bandwidth available to a stream from the packets sent in each
// burst and the payload the receiver acknowledged, over one sliding window.
class BandwidthEstimator {
 public:
  BandwidthEstimator(int max_packets_per_timeslice,
                     Clock::duration timeslice_duration,
                     Clock::time_point start_time);
  ~BandwidthEstimator();

  void OnBurstComplete(int num_packets_sent, Clock::time_point when);
  void OnRtcpReceived(Clock::time_point arrival_time,
                      Clock::duration estimated_round_trip_time);
  void OnPayloadReceived(int payload_bytes_acknowledged,
                         Clock::time_point ack_arrival_time,
                         Clock::duration estimated_round_trip_time);

  // Bits per second, or 0 when there is no estimate.
  int ComputeNetworkBandwidth() const;

  // One circular history of amounts per timeslice.
  class TimesliceRing {
   public:
    static constexpr int kNumTimeslices = 256;

    TimesliceRing(Clock::duration timeslice_duration, Clock::time_point begin_time);

    void AdvanceWindowTo(Clock::time_point until);
    void Accumulate(int32_t amount, Clock::time_point when);
    int32_t Sum() const;

    Clock::time_point begin_time() const { return begin_time_; }
    Clock::time_point end_time() const {
      return begin_time_ + timeslice_duration_ * kNumTimeslices;
    }

   private:
    const Clock::duration timeslice_duration_;
    Clock::time_point begin_time_;
    std::array<int32_t, kNumTimeslices> ring_{};
    uint8_t tail_ = 0;
  };

  const TimesliceRing& burst_history() const { return history_of_burst_packets_; }
  const TimesliceRing& feedback_history() const { return history_of_acked_bytes_; }

 private:
  const int max_packets_per_history_window_;
  const Clock::duration history_window_;
  TimesliceRing history_of_burst_packets_;
  TimesliceRing history_of_acked_bytes_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_BANDWIDTH_ESTIMATOR_H_
