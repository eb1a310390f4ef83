#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/util/bit_vector.h"

namespace castkit::cast {
namespace {

TEST(FrameIdTest, TextFormAndComparisons) {
  EXPECT_EQ(FrameId().ToString(), "F<null>");
  EXPECT_EQ(FrameId(-1).ToString(), "F-1");
  EXPECT_EQ(FrameId(1234).ToString(), "F1234");
  std::ostringstream s;
  s << FrameId(57);
  EXPECT_EQ(s.str(), "F57");
  EXPECT_TRUE(FrameId().is_null());
  EXPECT_FALSE(FrameId(-1).is_null());
  EXPECT_LT(FrameId(), FrameId(-1));  // null compares as the smallest value
  EXPECT_EQ(FrameId(5) - FrameId(2), 3);
  EXPECT_EQ(FrameId::first() + 120, FrameId(120));
}

TEST(FrameIdDeathTest, ArithmeticOnNullEndsTheProcess) {
  EXPECT_DEATH(
      {
        FrameId id;
        ++id;
      },
      "!is_null\\(\\)");
  EXPECT_DEATH((void)(FrameId(3) - FrameId()), "!rhs.is_null\\(\\)");
}

TEST(RtpTimeTest, ConversionsRoundAndSaturate) {
  EXPECT_EQ(RtpTime(90000).ToString(), "RTP@90000");
  EXPECT_EQ(TicksToDuration(90000, 90000).count(), 1000000);
  EXPECT_EQ(TicksToDuration(1, 90000).count(), 11);
  EXPECT_EQ(TicksToDuration(-1, 90000).count(), -11);
  EXPECT_EQ(DurationToTicks(std::chrono::microseconds(33333), 90000).value(), 3000);
  EXPECT_EQ(TicksToDuration(int64_t{1} << 62, 1).count(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TicksToDuration(-(int64_t{1} << 62), 1).count(),
            std::numeric_limits<int64_t>::min());
  // Halves round away from zero: 1 tick at 2000000 Hz is 0.5 us.
  EXPECT_EQ(TicksToDuration(1, 2000000).count(), 1);
  EXPECT_EQ(TicksToDuration(-1, 2000000).count(), -1);
}

TEST(RtpTimeDeathTest, NonPositiveTimebaseEndsTheProcess) {
  EXPECT_DEATH(TicksToDuration(1, 0), "\\(rtp_timebase\\) > \\(0\\)");
}

SessionConfig MakeConfig(Ssrc sender, Ssrc receiver, uint8_t key_byte, uint8_t mask_byte) {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> mask{};
  key[15] = key_byte;
  mask[0] = mask_byte;
  return SessionConfig(sender, receiver, 90000, 1, std::chrono::milliseconds(400), key, mask,
                       true, StreamType::kVideo, true);
}

TEST(SessionConfigTest, IsValid) {
  EXPECT_TRUE(MakeConfig(1, 2, 1, 1).IsValid());
  EXPECT_TRUE(MakeConfig(7, 7, 1, 1).IsValid());  // equal SSRCs are the sender's business
  EXPECT_FALSE(MakeConfig(0, 2, 1, 1).IsValid());
  EXPECT_FALSE(MakeConfig(1, 0, 1, 1).IsValid());
  EXPECT_FALSE(MakeConfig(1, 2, 0, 1).IsValid());
  EXPECT_FALSE(MakeConfig(1, 2, 1, 0).IsValid());
  SessionConfig c = MakeConfig(1, 2, 1, 1);
  c.rtp_timebase = 0;
  EXPECT_FALSE(c.IsValid());
  c = MakeConfig(1, 2, 1, 1);
  c.channels = 0;
  EXPECT_FALSE(c.IsValid());
}

TEST(BitVectorTest, ResizeSetClearFindFirstSet) {
  BitVector v;
  v.Resize(70, true);
  EXPECT_EQ(v.size(), 70);
  EXPECT_EQ(v.FindFirstSet(), 0);
  for (int i = 0; i < 69; ++i) v.Clear(i);
  EXPECT_EQ(v.FindFirstSet(), 69);
  v.Clear(69);
  EXPECT_EQ(v.FindFirstSet(), 70);  // bits beyond size stay 0
  v.Set(64);
  EXPECT_EQ(v.FindFirstSet(), 64);
  v.Resize(3, false);
  EXPECT_EQ(v.FindFirstSet(), 3);
  v.Resize(0, true);
  EXPECT_EQ(v.FindFirstSet(), 0);
}

TEST(BitVectorDeathTest, OutOfRangeEndsTheProcess) {
  BitVector v;
  v.Resize(5, false);
  EXPECT_DEATH(v.Set(5), "\\(pos\\) < \\(size_\\)");
}

TEST(EncryptedMediaFrameTest, MoveKeepsDataPointingAtOwnBuffer) {
  EncryptedMediaFrame a;
  a.frame_id = FrameId(9);
  a.payload_buffer = {1, 2, 3};
  a.data = std::span<const uint8_t>(a.payload_buffer);
  EncryptedMediaFrame b(std::move(a));
  EXPECT_TRUE(a.data.empty());
  EXPECT_TRUE(a.payload_buffer.empty());
  EXPECT_EQ(b.data.data(), b.payload_buffer.data());
  EXPECT_EQ(b.data.size(), 3u);
  EXPECT_EQ(b.frame_id, FrameId(9));
  EncryptedMediaFrame c;
  c.payload_buffer = {7};
  c = std::move(b);
  EXPECT_EQ(c.data.data(), c.payload_buffer.data());
  EXPECT_EQ(c.payload_buffer, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(b.data.empty());
}

TEST(MediaFrameTest, DefaultsAndCopyMetadata) {
  MediaFrame f;
  EXPECT_TRUE(f.frame_id.is_null());
  EXPECT_EQ(f.capture_begin_time, Clock::time_point::min());
  const uint8_t bytes[] = {1, 2};
  MediaFrame src(FrameDependency::kKeyFrame, FrameId(4), FrameId(4), RtpTime(9),
                 Clock::time_point(std::chrono::seconds(1)), std::chrono::milliseconds(5),
                 bytes);
  MediaFrame dst;
  src.CopyMetadataTo(&dst);
  EXPECT_EQ(dst.frame_id, FrameId(4));
  EXPECT_EQ(dst.rtp_timestamp, RtpTime(9));
  EXPECT_EQ(dst.new_playout_delay, std::chrono::milliseconds(5));
  EXPECT_TRUE(dst.is_key_frame());
  EXPECT_TRUE(dst.data.empty());
}

}  // namespace
}  // namespace castkit::cast
