// The frame pump's source over a real GStreamer pipeline (a live test
// source and x264 in place of the screen and the hardware encoder): key
// frames on request, the encoder's bit rate, capture times on the monotonic
// clock, and the pump's single end notice when the pipeline is stopped.
#include <gtest/gtest.h>

#include <thread>

#include "core/pipeline_launch.h"
#include "daemon/cast_mirror.h"
#include "tests/stream_sender/fake_flat_sender.h"
#include "tests/support/peer_required.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;
using vorlacast_test::FakeFlatSender;

// key-int-max far beyond the test's length: every key frame after the first
// is one that was asked for.
constexpr const char* kLaunch =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
    "x264enc name=venc tune=zerolatency speed-preset=ultrafast key-int-max=100000 bitrate=2000 ! "
    "h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
    "appsink name=appsink emit-signals=false sync=false max-buffers=4 drop=true";

uint64_t monotonic_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

class CastFrameSource : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char* element : {"videotestsrc", "x264enc", "h264parse", "appsink"}) {
      GstElementFactory* factory = gst_element_factory_find(element);
      if (factory == nullptr) PEER_UNAVAILABLE(std::string("GStreamer element missing: ") + element);
      gst_object_unref(factory);
    }
    auto built = core::pipeline_launch::cast_pipeline_from_launch(kLaunch);
    ASSERT_TRUE(built) << built.error().long_form();
    pipeline_ = std::move(*built);
    ASSERT_TRUE(core::set_pipeline_state(pipeline_.pipeline, GST_STATE_PLAYING));
  }
  void TearDown() override {
    if (pipeline_.pipeline) (void)core::set_pipeline_state(pipeline_.pipeline, GST_STATE_NULL);
  }

  core::CastPipeline pipeline_;
};

TEST_F(CastFrameSource, AKeyFrameComesSoonAfterItIsAskedFor) {
  auto source = pipeline_frame_source(pipeline_.appsink, pipeline_.venc);
  auto first = source->pull();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->key_frame);
  for (int i = 0; i < 5; ++i) {
    auto delta = source->pull();
    ASSERT_TRUE(delta && *delta);
    EXPECT_FALSE((*delta)->key_frame) << i;
  }
  source->request_key_frame();
  bool keyed = false;
  for (int i = 0; i < 10 && !keyed; ++i) {
    auto next = source->pull();
    ASSERT_TRUE(next && *next);
    keyed = (*next)->key_frame;
  }
  EXPECT_TRUE(keyed);
}

TEST_F(CastFrameSource, SetsTheEncodersBitrate) {
  auto source = pipeline_frame_source(pipeline_.appsink, pipeline_.venc);
  ASSERT_TRUE(source->pull());
  source->set_bitrate_kbps(1234);
  guint kbps = 0;
  g_object_get(pipeline_.venc.get(), "bitrate", &kbps, nullptr);
  EXPECT_EQ(kbps, 1234u);
}

TEST_F(CastFrameSource, CaptureTimesAreOnTheMonotonicClockAndRise) {
  auto source = pipeline_frame_source(pipeline_.appsink, pipeline_.venc);
  std::optional<uint64_t> last;
  for (int i = 0; i < 10; ++i) {
    auto frame = source->pull();
    ASSERT_TRUE(frame && *frame);
    const uint64_t pulled_at = monotonic_us();
    ASSERT_TRUE((*frame)->has_pts);
    auto captured = source->capture_time_us(**frame);
    ASSERT_TRUE(captured);
    // Captured before it was pulled, and not long before (generous bound).
    EXPECT_LE(*captured, pulled_at + 1000);
    EXPECT_GT(*captured + 2'000'000, pulled_at);
    if (last) {
      EXPECT_GT(*captured, *last);
    }
    last = captured;
  }
  // A frame without a PTS has no capture time of its own.
  core::EncodedFrame bare;
  EXPECT_FALSE(source->capture_time_us(bare));
}

TEST_F(CastFrameSource, StoppingThePipelineEndsThePumpWithOneNotice) {
  FakeFlatSender fake;
  fake.negotiated = true;
  fake.keyframe_wanted = 0;
  auto created = core::StreamSenderHandle::create("10.77.0.2", kStreamSourceId, "web-5", kCastVideoParams,
                                                  FakeFlatSender::api(), 0ms);
  ASSERT_TRUE(created);
  auto [ended_tx, ended_rx] = base::unbounded_channel<SessionEnded>();
  std::thread pump([source = pipeline_frame_source(pipeline_.appsink, pipeline_.venc),
                    sender = std::move(created->handle), end = SessionEndOnce(SessionEndNotice(ended_tx, 4))]() mutable {
    frame_pump("Test TV", std::move(source), std::move(sender), std::move(end));
  });
  // Let some frames through, then stop as the teardown does.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fake.frames().size() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake.frames().size(), 10u);
  ASSERT_TRUE(core::set_pipeline_state(pipeline_.pipeline, GST_STATE_NULL));
  auto notice = ended_rx.blocking_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->generation, 4u);
  pump.join();
  { auto gone = std::move(ended_tx); }
  EXPECT_FALSE(ended_rx.try_recv());
  EXPECT_EQ(fake.live(), 0);  // the pump let go of the sender
  // The capture times it handed over rose from frame to frame.
  auto frames = fake.frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].capture_time_us, frames[i - 1].capture_time_us);
}

}  // namespace
}  // namespace vorlacastd
