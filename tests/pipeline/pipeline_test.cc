// The encode pipelines without the stand-in plugin: launch texts, the checks
// of a build, the HLS output directory, the missing-element failure, and
// frames pulled from small appsrc ! appsink pipelines.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "core/pipeline.h"
#include "core/pipeline_launch.h"
#include "tests/peers/gst_standins/gst_standins.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::ElementRef;
using namespace core::pipeline_launch;

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto why = vorlacast_test::gst_without_standins();
    ASSERT_FALSE(why) << *why;
  }
};

using vorlacast_test::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// ---- launch texts

TEST(LaunchText, NodeIdGoesIntoBothTextsInDecimal) {
  EXPECT_EQ(cast_launch_text(0),
            "pipewiresrc path=0 do-timestamp=true keepalive-time=100 ! videoconvert ! videoscale ! videorate ! "
            "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! "
            "vah264enc name=venc bitrate=4000 key-int-max=60 rate-control=cbr ! video/x-h264,profile=main ! "
            "h264parse name=h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
            "appsink name=appsink emit-signals=false sync=false max-buffers=4 drop=true");
  EXPECT_EQ(hls_launch_text(0),
            "pipewiresrc path=0 do-timestamp=true keepalive-time=100 ! videoconvert ! videoscale ! videorate ! "
            "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! "
            "vah264enc bitrate=4000 key-int-max=60 rate-control=cbr ! video/x-h264,profile=main ! "
            "h264parse config-interval=1 ! hlssink.video hlssink3 name=hlssink target-duration=2 "
            "playlist-length=6 max-files=10");
  for (uint32_t id : {0u, 7u, 4294967295u}) {
    const std::string path = "pipewiresrc path=" + std::to_string(id) + " do-timestamp=true keepalive-time=100 ! ";
    for (const std::string& text : {cast_launch_text(id), hls_launch_text(id)}) {
      EXPECT_EQ(text.rfind(path, 0), 0u) << text;
      EXPECT_EQ(text.find("%VIDEO_NODE_ID%"), std::string::npos) << text;
      EXPECT_EQ(text.find("{}"), std::string::npos) << text;
    }
  }
}

TEST(LaunchText, HlsLocationsTakeTheDirectoryLiterally) {
  struct Case {
    fs::path dir;
    std::string segment, playlist;
  };
  const Case cases[] = {
      {"/run/user/1000/vorlacast/hls", "/run/user/1000/vorlacast/hls/segment%05d.ts",
       "/run/user/1000/vorlacast/hls/playlist.m3u8"},
      {"/tmp/a%d%s/b%", "/tmp/a%%d%%s/b%%/segment%05d.ts", "/tmp/a%d%s/b%/playlist.m3u8"},
      {"/tmp/hls/", "/tmp/hls/segment%05d.ts", "/tmp/hls/playlist.m3u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hls_segment_location(c.dir), c.segment) << c.dir;
    EXPECT_EQ(hls_playlist_location(c.dir), c.playlist) << c.dir;
  }
  EXPECT_EQ(escape_percent("%%x%"), "%%%%x%%");
}

// ---- the checks of a build, on launch texts of the test's own

TEST_F(PipelineTest, CastBuildChecksWhatItParsed) {
  struct Case {
    const char* launch;
    std::vector<std::string> chain;  // empty: success
  };
  const Case cases[] = {
      {"appsrc ! identity name=venc ! appsink name=appsink", {}},
      {"fakesink", {"parsed GStreamer graph was not a top-level Pipeline"}},
      {"fakesrc ! fakesink", {"parsed pipeline has no element named 'appsink'"}},
      {"fakesrc ! fakesink name=appsink", {"'appsink' element was not a GstAppSink"}},
      {"appsrc ! appsink name=appsink", {"parsed pipeline has no element named 'venc'"}},
      {"fakesrc ! nosuchelement ! appsink name=appsink",
       {"failed to parse GStreamer pipeline", "no element \"nosuchelement\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch);
    auto built = cast_pipeline_from_launch(c.launch);
    if (c.chain.empty()) {
      ASSERT_TRUE(built) << built.error().long_form();
      EXPECT_TRUE(GST_IS_PIPELINE(built->pipeline.get()));
      EXPECT_TRUE(GST_IS_APP_SINK(built->appsink.get()));
      ASSERT_TRUE(built->venc);
      EXPECT_STREQ(GST_ELEMENT_NAME(built->venc.get()), "venc");
      EXPECT_EQ(GST_STATE(built->pipeline.get()), GST_STATE_NULL);
      // Each holds a reference of its own: the pipeline outlives a copy.
      ElementRef copy = built->pipeline;
      EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(copy.get()), 2);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().chain(), c.chain);
    }
  }
  // A syntax error fails too, with GStreamer's text as the cause.
  auto syntax = cast_pipeline_from_launch("appsrc ! ! appsink name=appsink");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().outermost(), "failed to parse GStreamer pipeline");
  EXPECT_EQ(syntax.error().chain().size(), 2u);
}

TEST_F(PipelineTest, HlsBuildSetsLocationsAndRefusesPathsThatAreNotUtf8) {
  // Any element with the two location properties serves as the sink here.
  const std::string launch = "fakesrc ! fakesink hlssink2 name=hlssink";
  auto missing = hls_pipeline_from_launch("fakesrc ! fakesink", "/tmp/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"parsed pipeline has no element named 'hlssink'"});

  auto built = hls_pipeline_from_launch(launch, "/tmp/dir%d");
  ASSERT_TRUE(built) << built.error().long_form();
  EXPECT_EQ(GST_STATE(built->get()), GST_STATE_NULL);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(built->get()), "hlssink");
  ASSERT_NE(sink, nullptr);
  gchar* location = nullptr;
  gchar* playlist = nullptr;
  g_object_get(sink, "location", &location, "playlist-location", &playlist, nullptr);
  EXPECT_STREQ(location, "/tmp/dir%%d/segment%05d.ts");
  EXPECT_STREQ(playlist, "/tmp/dir%d/playlist.m3u8");
  g_free(location);
  g_free(playlist);
  gst_object_unref(sink);

  auto not_utf8 = hls_pipeline_from_launch(launch, fs::path("/tmp/bad\xff"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().chain(), std::vector<std::string>{"HLS segment path is not valid UTF-8"});
}

// ---- without the stand-ins: the real builders

TEST_F(PipelineTest, BuildsFailOverTheMissingEncoder) {
  if (vorlacast_test::gst_standins_detail::has_element("vah264enc")) {
    GTEST_SKIP() << "this system has a vah264enc element";
  }
  TempDir tmp;
  auto cast = core::build_cast_pipeline(42);
  ASSERT_FALSE(cast);
  auto hls = core::build_hls_pipeline(42, tmp.path() / "hls");
  ASSERT_FALSE(hls);
  for (const auto* error : {&cast.error(), &hls.error()}) {
    ASSERT_EQ(error->chain().size(), 2u) << error->long_form();
    EXPECT_EQ(error->chain()[0], "failed to parse GStreamer pipeline");
    EXPECT_NE(error->chain()[1].find("no element \"vah264enc\""), std::string::npos) << error->chain()[1];
  }
}

TEST_F(PipelineTest, HlsBuildMakesItsDirectoryPrivate) {
  TempDir tmp;
  // Missing parents are made 0700 too.
  const fs::path nested = tmp.path() / "a" / "b%c" / "hls";
  (void)core::build_hls_pipeline(1, nested);
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b%c", nested}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // An existing directory of this user that others may read is narrowed.
  const fs::path existing = tmp.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  (void)core::build_hls_pipeline(1, existing);
  EXPECT_EQ(mode_of(existing), 0700u);
  // So is one of ours that others could write to (made under umask 002).
  ::chmod(existing.c_str(), 0775);
  (void)core::build_hls_pipeline(1, existing);
  EXPECT_EQ(mode_of(existing), 0700u);

  // A regular file in the way fails the build with the reason.
  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path dir;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {file, {file.string() + " is not a private directory of this user (it is not a directory)"}},
      {file / "hls", {"failed to create directory " + (file / "hls").string(), "Not a directory (os error 20)"}},
  };
  for (const auto& c : cases) {
    auto built = core::build_hls_pipeline(1, c.dir);
    ASSERT_FALSE(built);
    std::vector<std::string> chain{"failed to create HLS output dir " + c.dir.string()};
    chain.insert(chain.end(), c.causes.begin(), c.causes.end());
    EXPECT_EQ(built.error().chain(), chain);
  }
}

// ---- frames from appsrc ! appsink

class FramePipeline : public PipelineTest {
 protected:
  void SetUp() override { build("appsrc name=src format=time ! appsink name=sink sync=false"); }
  void TearDown() override {
    if (pipeline_) (void)core::set_pipeline_state(pipeline_, GST_STATE_NULL);
  }

  void build(const char* launch) {
    if (pipeline_) (void)core::set_pipeline_state(pipeline_, GST_STATE_NULL);
    GError* err = nullptr;
    GstElement* parsed = gst_parse_launch(launch, &err);
    ASSERT_EQ(err, nullptr) << err->message;
    pipeline_ = ElementRef(GST_ELEMENT(gst_object_ref_sink(parsed)));
    src_ = ElementRef(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    sink_ = ElementRef(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    ASSERT_TRUE(core::set_pipeline_state(pipeline_, GST_STATE_PLAYING));
  }

  static GstBuffer* buffer(const std::vector<uint8_t>& bytes, GstClockTime pts, bool delta) {
    GstBuffer* b = bytes.empty() ? gst_buffer_new() : gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(b) = pts;
    if (delta) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    return b;
  }

  void push(GstBuffer* b) { ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_.get()), b), GST_FLOW_OK); }
  void end_stream() { ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(src_.get())), GST_FLOW_OK); }

  ElementRef pipeline_, src_, sink_;
};

TEST_F(FramePipeline, FramesCarryBytesKeyFlagAndTimeStamp) {
  struct Case {
    std::vector<uint8_t> bytes;
    GstClockTime pts;
    bool delta;
    bool key_frame;
    uint64_t pts_us;
    bool has_pts;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, 1'234'567'891, false, true, 1'234'567, true},
      {{0, 0, 1, 0x41, 0x9a}, 33'366'666, true, false, 33'366, true},
      {{0, 0, 0, 1, 0x41}, GST_CLOCK_TIME_NONE, true, false, 0, false},
      {{0, 0, 0, 1, 0x65}, GST_CLOCK_TIME_NONE, false, true, 0, false},
      {{0xff}, 999, false, true, 0, true},  // below one microsecond: present, rounded down
      {{}, 0, false, true, 0, true},
  };
  for (const auto& c : cases) push(buffer(c.bytes, c.pts, c.delta));
  end_stream();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pts);
    auto frame = core::pull_encoded_frame(sink_);
    ASSERT_TRUE(frame) << frame.error().long_form();
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->data, c.bytes);
    EXPECT_EQ((*frame)->key_frame, c.key_frame);
    EXPECT_EQ((*frame)->pts_us, c.pts_us);
    EXPECT_EQ((*frame)->has_pts, c.has_pts);
  }
  // Then the end of the stream: no frame, every time.
  for (int i = 0; i < 2; ++i) {
    auto end = core::pull_encoded_frame(sink_);
    ASSERT_TRUE(end) << end.error().long_form();
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(FramePipeline, EndOfStreamBeforeAnyFrameGivesNoFrame) {
  end_stream();
  auto end = core::pull_encoded_frame(sink_);
  ASSERT_TRUE(end) << end.error().long_form();
  EXPECT_FALSE(end->has_value());
}

TEST_F(FramePipeline, StoppedPipelineGivesNoFrame) {
  // A pull that waits when the pipeline is stopped returns no frame ...
  std::optional<base::Result<std::optional<core::EncodedFrame>>> waited;
  std::thread puller([&] { waited = core::pull_encoded_frame(sink_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(core::set_pipeline_state(pipeline_, GST_STATE_NULL));
  puller.join();
  ASSERT_TRUE(*waited) << waited->error().long_form();
  EXPECT_FALSE(waited->value().has_value());
  // ... and so does a pull after the stop, frames queued before it included.
  build("appsrc name=src format=time ! appsink name=sink sync=false");
  push(buffer({1, 2, 3}, 0, false));
  ASSERT_TRUE(core::set_pipeline_state(pipeline_, GST_STATE_NULL));
  auto after = core::pull_encoded_frame(sink_);
  ASSERT_TRUE(after) << after.error().long_form();
  EXPECT_FALSE(after->has_value());
}

TEST_F(FramePipeline, SampleWithoutBufferFailsThePull) {
  // An app sink that hands out buffer lists makes samples without a buffer.
  build("appsrc name=src format=time ! appsink name=sink sync=false buffer-list=true");
  GstBufferList* list = gst_buffer_list_new();
  gst_buffer_list_add(list, buffer({1}, 0, false));
  gst_buffer_list_add(list, buffer({2}, 1000, true));
  ASSERT_EQ(gst_app_src_push_buffer_list(GST_APP_SRC(src_.get()), list), GST_FLOW_OK);
  auto pulled = core::pull_encoded_frame(sink_);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().chain(), std::vector<std::string>{"pulled sample had no buffer"});
}

TEST_F(PipelineTest, StateChangeFailureIsReported) {
  // A file sink that cannot open its file refuses to leave NULL.
  GError* err = nullptr;
  GstElement* parsed = gst_parse_launch("fakesrc ! filesink location=/nonexistent-dir/x/y", &err);
  ASSERT_EQ(err, nullptr);
  ElementRef broken(GST_ELEMENT(gst_object_ref_sink(parsed)));
  auto set = core::set_pipeline_state(broken, GST_STATE_PLAYING);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().chain(), std::vector<std::string>{"failed to set the pipeline to PLAYING"});
  (void)core::set_pipeline_state(broken, GST_STATE_NULL);
}

}  // namespace
