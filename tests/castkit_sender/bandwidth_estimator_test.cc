#include "castkit/cast/streaming/impl/bandwidth_estimator.h"

#include <gtest/gtest.h>

namespace castkit::cast {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart{std::chrono::seconds(100)};
constexpr milliseconds kSlice{10};

class BandwidthEstimatorTest : public ::testing::Test {
 protected:
  BandwidthEstimator estimator_{21, kSlice, kStart};
};

TEST_F(BandwidthEstimatorTest, NoEstimateWithoutBurstsOrBytes) {
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);
  estimator_.OnPayloadReceived(100000, kStart + milliseconds(100), milliseconds(0));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);  // no packets sent
  for (int i = 0; i < 10; ++i) estimator_.OnBurstComplete(0, kStart + kSlice * i);
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);
}

TEST_F(BandwidthEstimatorTest, DocumentedExample) {
  // 1000 packets and 1400000 acknowledged bytes in one window.
  for (int i = 0; i < 50; ++i) estimator_.OnBurstComplete(20, kStart + kSlice * i);
  estimator_.OnPayloadReceived(1400000, kStart + milliseconds(300), milliseconds(100));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 23520023);
  // Packets but no bytes: 0.
  BandwidthEstimator other(21, kSlice, kStart);
  other.OnBurstComplete(20, kStart);
  EXPECT_EQ(other.ComputeNetworkBandwidth(), 0);
}

TEST_F(BandwidthEstimatorTest, AckBeforeTheWindowAddsNothing) {
  estimator_.OnBurstComplete(10, kStart);
  estimator_.OnPayloadReceived(5000, kStart + milliseconds(5), milliseconds(10));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);
}

TEST_F(BandwidthEstimatorTest, WindowsDriftApartBeyondHalfAWindow) {
  estimator_.OnPayloadReceived(1000, kStart, milliseconds(0));
  // Move the burst window 128 slices ahead: still an estimate.
  estimator_.OnBurstComplete(10, kStart + kSlice * (256 + 127));
  EXPECT_GT(estimator_.ComputeNetworkBandwidth(), 0);
  // 129 slices: none.
  estimator_.OnBurstComplete(10, kStart + kSlice * (256 + 128));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);
  // RTCP alone moves the feedback window along (zero throughput counts).
  estimator_.OnRtcpReceived(kStart + kSlice * (256 + 128), milliseconds(0));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 0);
}

TEST_F(BandwidthEstimatorTest, EstimateSaturates) {
  estimator_.OnBurstComplete(1, kStart);
  estimator_.OnPayloadReceived(2000000000, kStart, milliseconds(0));
  EXPECT_EQ(estimator_.ComputeNetworkBandwidth(), 2147483647);
}

TEST(TimesliceRingTest, AdvanceAndAccumulate) {
  BandwidthEstimator::TimesliceRing ring(kSlice, kStart);
  ring.Accumulate(5, kStart);
  ring.Accumulate(7, kStart + kSlice * 255);
  EXPECT_EQ(ring.Sum(), 12);
  ring.AdvanceWindowTo(kStart + kSlice * 256);  // one slice: the first falls out
  EXPECT_EQ(ring.Sum(), 7);
  EXPECT_EQ(ring.begin_time(), kStart + kSlice);
  const Clock::time_point far = kStart + kSlice * 600 + milliseconds(3);
  ring.AdvanceWindowTo(far);
  EXPECT_EQ(ring.Sum(), 0);
  EXPECT_LT(far, ring.end_time());
  EXPECT_GE(far, ring.end_time() - kSlice);
  ring.Accumulate(2147483647, far);
  ring.Accumulate(100, far);
  EXPECT_EQ(ring.Sum(), 2147483647);
  ring.Accumulate(1, kStart);  // older than the window: ignored
  EXPECT_EQ(ring.Sum(), 2147483647);
}

TEST(BandwidthEstimatorDeathTest, ArgumentChecks) {
  EXPECT_DEATH(BandwidthEstimator(0, kSlice, kStart), "max_packets_per_timeslice");
  BandwidthEstimator e(21, kSlice, kStart);
  EXPECT_DEATH(e.OnBurstComplete(-1, kStart), "num_packets_sent");
  EXPECT_DEATH(e.OnRtcpReceived(kStart, milliseconds(-1)), "estimated_round_trip_time");
  EXPECT_DEATH(e.OnPayloadReceived(1, Clock::time_point::max(), milliseconds(0)),
               "ack_arrival_time");
}

}  // namespace
}  // namespace castkit::cast
