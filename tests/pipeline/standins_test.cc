// The two launch texts, unchanged, with the stand-in encoder and HLS sink:
// built alone, and run against the PipeWire test desktop's producer node
// (the screen that always sends, and for the frame and segment checks also
// the still screen, which sends its first picture and then nothing).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "core/pipeline.h"
#include "tests/base/log_capture.h"
#include "tests/peers/desktop_session/desktop_session.h"
#include "tests/peers/gst_standins/gst_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/peer_required.h"

namespace {

namespace fs = std::filesystem;
using core::ElementRef;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using vorlacast_test::TempDir;

std::string string_property(GstElement* e, const char* name) {
  gchar* value = nullptr;
  g_object_get(e, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

guint uint_property(GstElement* e, const char* name) {
  guint value = 0;
  g_object_get(e, name, &value, nullptr);
  return value;
}

gint int_property(GstElement* e, const char* name) {
  gint value = 0;
  g_object_get(e, name, &value, nullptr);
  return value;
}

// The first element made by `factory` inside the pipeline.
ElementRef element_of_factory(const ElementRef& pipeline, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline.get()));
  GValue item = G_VALUE_INIT;
  ElementRef found;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_str_equal(GST_OBJECT_NAME(f), factory)) found = ElementRef(GST_ELEMENT(gst_object_ref(e)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

class StandinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = vorlacast_test::gst_with_standins()) PEER_UNAVAILABLE(*why);
  }
};

// ---- built, not run

TEST_F(StandinsTest, CastTextBuildsWithItsNamedElements) {
  for (uint32_t node : {0u, 4294967295u}) {
    SCOPED_TRACE(node);
    auto cast = core::build_cast_pipeline(node);
    ASSERT_TRUE(cast) << cast.error().long_form();
    EXPECT_EQ(GST_STATE(cast->pipeline.get()), GST_STATE_NULL);
    EXPECT_TRUE(GST_IS_APP_SINK(cast->appsink.get()));
    ElementRef source = element_of_factory(cast->pipeline, "pipewiresrc");
    ASSERT_TRUE(source);
    EXPECT_EQ(string_property(source.get(), "path"), std::to_string(node));
    // The capture resends its last picture every second of a still screen.
    EXPECT_EQ(int_property(source.get(), "keepalive-time"), 100);
    EXPECT_EQ(uint_property(cast->venc.get(), "bitrate"), 4000u);
    // The bit rate is the encoder's own, read back through the stand-in.
    for (uint32_t kbps : {1u, 2500u, 100000u}) {
      core::set_encoder_bitrate(cast->venc, kbps);
      EXPECT_EQ(uint_property(cast->venc.get(), "bitrate"), kbps);
    }
  }
}

TEST_F(StandinsTest, HlsTextBuildsWithLocationsInsideTheDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "run%d%s" / "hls";
  auto hls = core::build_hls_pipeline(4294967295u, dir);
  ASSERT_TRUE(hls) << hls.error().long_form();
  EXPECT_EQ(GST_STATE(hls->get()), GST_STATE_NULL);
  ElementRef source = element_of_factory(*hls, "pipewiresrc");
  ASSERT_TRUE(source);
  EXPECT_EQ(string_property(source.get(), "path"), "4294967295");
  EXPECT_EQ(int_property(source.get(), "keepalive-time"), 100);
  ElementRef sink(gst_bin_get_by_name(GST_BIN(hls->get()), "hlssink"));
  ASSERT_TRUE(sink);
  const std::string escaped = tmp.path().string() + "/run%%d%%s/hls";
  EXPECT_EQ(string_property(sink.get(), "location"), escaped + "/segment%05d.ts");
  EXPECT_EQ(string_property(sink.get(), "playlist-location"), (dir / "playlist.m3u8").string());
  EXPECT_EQ(uint_property(sink.get(), "target-duration"), 2u);
  EXPECT_EQ(uint_property(sink.get(), "playlist-length"), 6u);
  EXPECT_EQ(uint_property(sink.get(), "max-files"), 10u);
}

TEST_F(StandinsTest, HlsDirectoryThatIsNotUtf8IsRefused) {
  TempDir tmp;
  auto hls = core::build_hls_pipeline(1, tmp.path() / "bad\xff\xfe");
  ASSERT_FALSE(hls);
  EXPECT_EQ(hls.error().chain(), std::vector<std::string>{"HLS segment path is not valid UTF-8"});
}

// ---- run against the PipeWire test desktop

// Splits an Annex B byte stream into NAL units (without start codes); nullopt
// when it does not begin with a start code.
std::optional<std::vector<std::vector<uint8_t>>> annex_b_units(const std::vector<uint8_t>& data) {
  auto start_code_at = [&](size_t i) -> size_t {  // length of the start code at i, or 0
    if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    if (i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
    return 0;
  };
  if (start_code_at(0) == 0) return std::nullopt;
  std::vector<std::vector<uint8_t>> units;
  size_t begin = start_code_at(0);
  for (size_t i = begin; i <= data.size(); ++i) {
    size_t sc = i < data.size() ? start_code_at(i) : 0;
    if (i == data.size() || sc) {
      size_t end = i;
      while (end > begin && data[end - 1] == 0) --end;  // trailing zero bytes belong to the next start code
      units.emplace_back(data.begin() + begin, data.begin() + end);
      if (i == data.size()) break;
      begin = i + sc;
      i = begin - 1;
    }
  }
  return units;
}

struct AccessUnit {
  int pictures = 0;  // slices that begin a picture (first_mb_in_slice 0)
  bool idr = false, sps = false, pps = false;
};

AccessUnit describe(const std::vector<std::vector<uint8_t>>& units) {
  AccessUnit au;
  for (const auto& u : units) {
    if (u.empty()) continue;
    const int type = u[0] & 0x1f;
    if (type == 7) au.sps = true;
    if (type == 8) au.pps = true;
    if (type == 1 || type == 5) {
      if (type == 5) au.idr = true;
      // first_mb_in_slice is the first ue(v) of the slice header: 0 is the bit '1'.
      if (u.size() > 1 && (u[1] & 0x80)) ++au.pictures;
    }
  }
  return au;
}

class DesktopTest : public StandinsTest {
 protected:
  void SetUp() override {
    if (auto why = desktop_.start(seconds(40), "10/1", screen())) PEER_UNAVAILABLE(*why);
    desktop_.apply_env();
    StandinsTest::SetUp();
  }
  virtual std::string screen() const { return "default"; }

  vorlacast_test::DesktopSession desktop_;
};

// The same checks on either screen: one that always sends, and a still one
// that sends its first picture only (a desktop where nothing moves). The
// capture resends its last picture every second, so the still one keeps
// both texts producing as well.
class EitherScreenTest : public DesktopTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string screen() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Screens, EitherScreenTest, ::testing::Values("default", "still"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Stops a pipeline after a time limit, which ends a pull that would wait for
// ever (a PipeWire source that gets no frames hangs without an error).
class Watchdog {
 public:
  Watchdog(ElementRef pipeline, seconds limit) : pipeline_(std::move(pipeline)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
        fired_ = true;
        (void)core::set_pipeline_state(pipeline_, GST_STATE_NULL);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  ElementRef pipeline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

// Pulls one frame; a failed pull or the end of the stream fails the test.
core::EncodedFrame pull(const core::CastPipeline& cast, Watchdog& dog) {
  auto frame = core::pull_encoded_frame(cast.appsink);
  EXPECT_TRUE(frame) << frame.error().long_form();
  EXPECT_TRUE(frame && frame->has_value()) << (dog.fired() ? "no frame in time" : "end of stream");
  if (!frame || !frame->has_value()) throw std::runtime_error("no frame");
  return std::move(**frame);
}

TEST_P(EitherScreenTest, CastFramesAreWholeAccessUnitsWithAKeyFrameFirst) {
  auto cast = core::build_cast_pipeline(desktop_.node_id());
  ASSERT_TRUE(cast) << cast.error().long_form();
  Watchdog dog(cast->pipeline, seconds(60));
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_PLAYING));
  uint64_t last_pts = 0;
  int since_key = 0;
  // The sink keeps 4 frames and drops older ones when nobody pulls in time
  // (a loaded or sanitized build): a frame whose time stamp leaves a gap
  // after the previous one follows dropped frames, which may have held the
  // key frame, so the interval is checked again from the next key frame.
  constexpr uint64_t kDropGapUs = 50000;  // one and a half frames at 30 fps
  bool interval_known = true;
  // Three seconds at 30 fps: more than one key-frame interval of 60 frames.
  for (int i = 0; i < 90; ++i) {
    SCOPED_TRACE(i);
    core::EncodedFrame frame = pull(*cast, dog);
    auto units = annex_b_units(frame.data);
    ASSERT_TRUE(units) << "not Annex B";
    const AccessUnit au = describe(*units);
    EXPECT_EQ(au.pictures, 1);
    EXPECT_EQ(frame.key_frame, au.idr);
    if (i == 0) {
      EXPECT_TRUE(frame.key_frame);
    }
    if (i > 0 && frame.pts_us > last_pts + kDropGapUs) interval_known = false;
    if (frame.key_frame) {
      // SPS and PPS come with every IDR frame.
      EXPECT_TRUE(au.sps && au.pps);
      since_key = 0;
      interval_known = true;
    } else if (interval_known) {
      EXPECT_LT(++since_key, 60);
    }
    EXPECT_TRUE(frame.has_pts);
    if (i > 0) {
      EXPECT_GT(frame.pts_us, last_pts);
    }
    last_pts = frame.pts_us;
  }
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_NULL));
  auto after = core::pull_encoded_frame(cast->appsink);
  ASSERT_TRUE(after) << after.error().long_form();
  EXPECT_FALSE(after->has_value());
}

TEST_F(DesktopTest, ForcedKeyUnitComesWithinTwoFrames) {
  auto cast = core::build_cast_pipeline(desktop_.node_id());
  ASSERT_TRUE(cast) << cast.error().long_form();
  // No key frames of the encoder's own during the test: every one seen after
  // the first was asked for.
  g_object_set(cast->venc.get(), "key-int-max", 100000u, nullptr);
  Watchdog dog(cast->pipeline, seconds(60));
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_PLAYING));
  ASSERT_TRUE(pull(*cast, dog).key_frame);
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(pull(*cast, dog).key_frame) << "unrequested key frame";
    const uint64_t asked_us = gst_element_get_current_running_time(cast->pipeline.get()) / 1000;
    ASSERT_TRUE(gst_element_send_event(cast->appsink.get(),
                                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0)));
    // Frames captured before the request may still wait in the app sink
    // (it keeps up to 4); of the frames captured after it, the first or the
    // second is a key frame.
    bool key = false;
    for (int after = 0, pulled = 0; !key && after < 2 && pulled < 8; ++pulled) {
      core::EncodedFrame f = pull(*cast, dog);
      key = f.key_frame;
      if (f.pts_us >= asked_us) ++after;
    }
    EXPECT_TRUE(key);
  }
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_NULL));
}

TEST_F(DesktopTest, BitrateChangesWhilePlaying) {
  auto cast = core::build_cast_pipeline(desktop_.node_id());
  ASSERT_TRUE(cast) << cast.error().long_form();
  g_object_set(cast->venc.get(), "key-int-max", 100000u, nullptr);
  Watchdog dog(cast->pipeline, seconds(90));
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_PLAYING));
  // Key frames asked for at each rate: their size follows the rate.
  auto key_frame_bytes = [&](uint32_t kbps) {
    core::set_encoder_bitrate(cast->venc, kbps);
    EXPECT_EQ(uint_property(cast->venc.get(), "bitrate"), kbps);
    size_t total = 0;
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 5; ++i) pull(*cast, dog);
      gst_element_send_event(cast->appsink.get(),
                             gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      for (int i = 0; i < 4; ++i) {
        core::EncodedFrame f = pull(*cast, dog);
        if (f.key_frame) {
          total += f.data.size();
          break;
        }
      }
    }
    return total;
  };
  const size_t high = key_frame_bytes(20000);
  const size_t low = key_frame_bytes(100);
  const size_t high_again = key_frame_bytes(20000);
  std::cerr << "key frame bytes: " << high << " at 20000 kbit/s, " << low << " at 100 kbit/s, " << high_again
            << " at 20000 kbit/s again\n";
  EXPECT_GT(high, 2 * low);
  EXPECT_GT(high_again, 2 * low);
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_NULL));
}

TEST_F(DesktopTest, StoppingThePipelineEndsAWaitingPull) {
  auto cast = core::build_cast_pipeline(desktop_.node_id());
  ASSERT_TRUE(cast) << cast.error().long_form();
  Watchdog dog(cast->pipeline, seconds(60));
  ASSERT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_PLAYING));
  (void)pull(*cast, dog);
  // The frame pump's loop, stopped from another thread.
  std::atomic<int> frames{0};
  std::optional<base::Result<std::optional<core::EncodedFrame>>> last;
  std::thread pump([&] {
    while (true) {
      auto f = core::pull_encoded_frame(cast->appsink);
      if (!f || !f->has_value()) {
        last = std::move(f);
        return;
      }
      ++frames;
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(core::set_pipeline_state(cast->pipeline, GST_STATE_NULL));
  pump.join();
  EXPECT_FALSE(dog.fired());
  EXPECT_GT(frames.load(), 0);
  ASSERT_TRUE(*last) << last->error().long_form();
  EXPECT_FALSE(last->value().has_value());
}

TEST_P(EitherScreenTest, HlsPipelineWritesPlaylistAndSegments) {
  // The service writes HLS into its runtime directory, memory-backed on a
  // desktop; on a busy disk a slow write at a segment's end would stall the
  // capture (see tests/peers/desktop_session/README.md).
  TempDir tmp("vorlacast-hls", vorlacast_test::runtime_like_base());
  // A '%' in the directory must not change where the files go.
  const fs::path dir = tmp.path() / "out%d%s%n%%";
  auto hls = core::build_hls_pipeline(desktop_.node_id(), dir);
  ASSERT_TRUE(hls) << hls.error().long_form();
  base::testing::LogCapture log("trace");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher(core::dlna_bus_watcher, *hls, stop);
  // The session's teardown: pipeline to NULL, watcher asked to end.
  auto teardown = [&] {
    (void)core::set_pipeline_state(*hls, GST_STATE_NULL);
    stop->store(true);
    if (watcher.joinable()) watcher.join();
  };
  if (!core::set_pipeline_state(*hls, GST_STATE_PLAYING)) {
    teardown();
    FAIL() << "the HLS pipeline did not start";
  }

  // The playlist lists two segments after about four seconds.
  const fs::path playlist = dir / "playlist.m3u8";
  std::string text;
  const auto deadline = Clock::now() + seconds(60);
  while (Clock::now() < deadline) {
    std::ifstream in(playlist);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.find("segment00001.ts") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  teardown();

  EXPECT_EQ(text.rfind("#EXTM3U", 0), 0u) << text;
  EXPECT_NE(text.find("segment00000.ts"), std::string::npos) << text;
  EXPECT_NE(text.find("segment00001.ts"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_regular_file(dir / "segment00000.ts"));
  EXPECT_TRUE(fs::is_regular_file(dir / "segment00001.ts"));
  EXPECT_GT(fs::file_size(dir / "segment00000.ts"), 1000u);
  // Nothing was written anywhere else.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(tmp.path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{dir.filename()});
  // The watcher saw no error, and ended when asked.
  EXPECT_FALSE(base::testing::LogCapture::contains({"DLNA encode pipeline error"}));
  EXPECT_TRUE(base::testing::LogCapture::contains({"DLNA encode pipeline bus watcher ended", "outcome=Timeout"}));
}

}  // namespace
