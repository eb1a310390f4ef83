// The bus check and the two bus watchers, with messages posted straight onto
// a pipeline's bus.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/pipeline.h"
#include "tests/base/log_capture.h"
#include "tests/peers/gst_standins/gst_standins.h"

namespace {

using core::BusOutcome;
using core::ElementRef;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMs = 1'000'000;

class BusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto why = vorlacast_test::gst_without_standins();
    ASSERT_FALSE(why) << *why;
  }
  void SetUp() override {
    pipeline_ = ElementRef(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("watched"))));
    GstElement* src = gst_element_factory_make("fakesrc", "src");
    ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline_.get()), src));
    src_ = GST_OBJECT(src);
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    bus_ = bus;
    gst_object_unref(bus);  // the pipeline keeps it alive
  }

  // What a test posts.
  enum class Kind { Eos, Error, Warning, Application };
  struct Post {
    Kind kind;
    bool from_src = true;    // else no source object
    const char* text = "";   // error or warning message
    const char* debug = nullptr;
  };

  void post(const Post& p) {
    GstObject* from = p.from_src ? src_ : nullptr;
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, p.text);
    GstMessage* m = nullptr;
    switch (p.kind) {
      case Kind::Eos:
        m = gst_message_new_eos(from);
        break;
      case Kind::Error:
        m = gst_message_new_error(from, err, p.debug);
        break;
      case Kind::Warning:
        m = gst_message_new_warning(from, err, p.debug);
        break;
      case Kind::Application:
        m = gst_message_new_application(from, gst_structure_new_empty("unrelated"));
        break;
    }
    g_error_free(err);
    ASSERT_TRUE(gst_bus_post(bus_, m));
  }

  ElementRef pipeline_;
  GstObject* src_ = nullptr;
  GstBus* bus_ = nullptr;
};

TEST_F(BusTest, EndsAtEndOfStreamOrErrorAndIgnoresTheRest) {
  struct Case {
    const char* name;
    std::vector<Post> posts;
    std::optional<BusOutcome> outcome;  // else the error below
    std::string error;
    std::vector<std::vector<std::string_view>> logged;  // parts of each expected line
  };
  const Case cases[] = {
      {"end of stream", {{Kind::Eos}}, BusOutcome::Eos, "", {}},
      {"unrelated messages are skipped", {{Kind::Application}, {Kind::Application}, {Kind::Eos}}, BusOutcome::Eos,
       "", {}},
      {"error with source and debug text",
       {{Kind::Error, true, "Internal data stream error.", "gstbasesrc.c(3132): streaming stopped"}},
       std::nullopt,
       "GStreamer pipeline error from \"/GstPipeline:watched/GstFakeSrc:src\": Internal data stream error. "
       "(\"gstbasesrc.c(3132): streaming stopped\")",
       {}},
      {"error without source or debug text", {{Kind::Error, false, "boom"}}, std::nullopt,
       "GStreamer pipeline error from None: boom (None)", {}},
      {"error after other messages", {{Kind::Application}, {Kind::Error, true, "late", "d"}}, std::nullopt,
       "GStreamer pipeline error from \"/GstPipeline:watched/GstFakeSrc:src\": late (\"d\")", {}},
      {"warnings are logged and the check goes on",
       {{Kind::Warning, true, "careful", "dbg"}, {Kind::Warning, false, "again"}, {Kind::Eos}},
       BusOutcome::Eos,
       "",
       {{" WARN vorlacast_core::pipeline: GStreamer pipeline warning src=\"/GstPipeline:watched/GstFakeSrc:src\" error=careful"},
        {" WARN vorlacast_core::pipeline: GStreamer pipeline warning src=None error=again"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    base::testing::LogCapture log("vorlacast_core::pipeline=trace");
    for (const auto& p : c.posts) post(p);
    auto result = core::check_pipeline_bus(pipeline_, 10'000 * kMs);
    if (c.outcome) {
      ASSERT_TRUE(result) << result.error().long_form();
      EXPECT_EQ(*result, *c.outcome);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), std::vector<std::string>{c.error});
    }
    const auto lines = base::testing::LogCapture::taken();
    ASSERT_EQ(lines.size(), c.logged.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      for (auto part : c.logged[i]) EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i];
    }
  }
}

TEST_F(BusTest, ZeroLimitTimesOutWithoutReadingTheBus) {
  post({Kind::Eos});
  auto result = core::check_pipeline_bus(pipeline_, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, BusOutcome::Timeout);
  EXPECT_TRUE(gst_bus_have_pending(bus_));  // the end of stream is still there
}

TEST_F(BusTest, LimitEndsAQuietCheck) {
  const auto start = Clock::now();
  auto result = core::check_pipeline_bus(pipeline_, 300 * kMs);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, BusOutcome::Timeout);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(5000));
}

TEST_F(BusTest, MessagesArrivingAfterSeveralWaitsAreSeen) {
  // Posted after the first 500 ms wait has passed with nothing.
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(1200));
    post({Kind::Application});
    std::this_thread::sleep_for(milliseconds(100));
    post({Kind::Eos});
  });
  auto result = core::check_pipeline_bus(pipeline_, 30'000 * kMs);
  poster.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, BusOutcome::Eos);
}

TEST_F(BusTest, StopFlagEndsTheCheckWithinAWait) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop->store(true);
  });
  const auto start = Clock::now();
  // A limit of an hour, and the largest one there is.
  for (uint64_t limit : {3'600'000 * kMs, ~uint64_t{0}}) {
    auto result = core::check_pipeline_bus(pipeline_, limit, stop);
    EXPECT_EQ(result, base::Result<BusOutcome>(BusOutcome::Timeout));
  }
  stopper.join();
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST_F(BusTest, ElementWithoutBusFails) {
  ElementRef lone(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesink", nullptr))));
  for (const ElementRef& e : {lone, ElementRef()}) {
    auto result = core::check_pipeline_bus(e, 1000 * kMs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{"pipeline has no bus"});
  }
}

TEST_F(BusTest, WatchersLogHowTheyEndedAndReleaseThePipeline) {
  using Watcher = void (*)(ElementRef, core::BusWatchStop);
  struct Case {
    const char* name;
    Watcher watcher;
    std::optional<Post> posted;  // none: the stop flag ends it
    std::vector<std::string_view> line;
  };
  const Case cases[] = {
      {"encode, end of stream", core::encode_bus_watcher, Post{Kind::Eos},
       {"DEBUG vorlacastd::cast_mirror: encode pipeline bus watcher ended outcome=Eos"}},
      {"encode, error", core::encode_bus_watcher, Post{Kind::Error, true, "gone", "why"},
       {"ERROR vorlacastd::cast_mirror: encode pipeline error error=GStreamer pipeline error from "
        "\"/GstPipeline:watched/GstFakeSrc:src\": gone (\"why\")"}},
      {"encode, stopped", core::encode_bus_watcher, std::nullopt,
       {"DEBUG vorlacastd::cast_mirror: encode pipeline bus watcher ended outcome=Timeout"}},
      {"DLNA, end of stream", core::dlna_bus_watcher, Post{Kind::Eos},
       {"DEBUG vorlacastd::dlna_mirror: DLNA encode pipeline bus watcher ended outcome=Eos"}},
      {"DLNA, error", core::dlna_bus_watcher, Post{Kind::Error, false, "gone"},
       {"ERROR vorlacastd::dlna_mirror: DLNA encode pipeline error error=GStreamer pipeline error from None: "
        "gone (None)"}},
      {"DLNA, stopped", core::dlna_bus_watcher, std::nullopt,
       {"DEBUG vorlacastd::dlna_mirror: DLNA encode pipeline bus watcher ended outcome=Timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    base::testing::LogCapture log("trace");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const int refs_before = GST_OBJECT_REFCOUNT_VALUE(pipeline_.get());
    std::thread thread(c.watcher, pipeline_, stop);
    if (c.posted) {
      post(*c.posted);
    } else {
      std::this_thread::sleep_for(milliseconds(100));
      stop->store(true);
    }
    thread.join();
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pipeline_.get()), refs_before);
    const auto lines = base::testing::LogCapture::taken();
    ASSERT_EQ(lines.size(), 1u);
    for (auto part : c.line) EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
}

}  // namespace
