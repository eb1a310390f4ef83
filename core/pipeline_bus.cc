// Watching a pipeline's bus: the bus check and the two watcher thread bodies
// of the Cast and DLNA sessions.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/pipeline.h"

namespace core {

namespace {

constexpr std::string_view kLogTarget = "vorlacast_core::pipeline";

// The longest wait between two looks at the deadline and the stop flag.
constexpr std::chrono::milliseconds kBusWait{500};
// A watcher's limit: one hour.
constexpr uint64_t kWatchLimitNs = 3'600'000'000'000ULL;

// A text that may be absent: quoted when present, "None" when not.
std::string optional_text(const char* text) { return text ? base::debug_quote(text) : std::string("None"); }

// The path of the object that posted `message`, in that form.
std::string source_path(GstMessage* message) {
  if (!GST_MESSAGE_SRC(message)) return optional_text(nullptr);
  gchar* path = gst_object_get_path_string(GST_MESSAGE_SRC(message));
  std::string out = optional_text(path);
  g_free(path);
  return out;
}

struct BusRef {
  GstBus* bus;
  ~BusRef() { gst_object_unref(bus); }
};

struct MessageRef {
  GstMessage* message;
  ~MessageRef() { gst_message_unref(message); }
};

// What one message means for the check: nothing (go on), an outcome or an
// error.
struct Verdict {
  bool done = false;
  base::Result<BusOutcome> result = BusOutcome::Eos;
};

Verdict judge(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      return {true, BusOutcome::Eos};
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gst_message_parse_warning(message, &err, nullptr);
      LOG_WARN(kLogTarget, "GStreamer pipeline warning", base::log::field("src", source_path(message)),
               base::log::field("error", err && err->message ? err->message : ""));
      g_clear_error(&err);
      return {};
    }
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &err, &debug);
      std::string text = fmt::format("GStreamer pipeline error from {}: {} ({})", source_path(message),
                                     err && err->message ? err->message : "", optional_text(debug));
      g_clear_error(&err);
      g_free(debug);
      return {true, base::fail(std::move(text))};
    }
    default:
      return {};
  }
}

// Runs one bus check on a watcher thread and logs how it ended.
void watch_bus(ElementRef pipeline, const BusWatchStop& stop, std::string_view target, const char* error_message,
               const char* ended_message) {
  try {
    auto outcome = check_pipeline_bus(pipeline, kWatchLimitNs, stop);
    if (!outcome) {
      LOG_ERROR(target, error_message, base::log::field("error", outcome.error()));
    } else {
      LOG_DEBUG(target, ended_message,
                base::log::field("outcome", *outcome == BusOutcome::Eos ? "Eos" : "Timeout"));
    }
  } catch (const std::exception& e) {
    LOG_ERROR(target, error_message, base::log::field("error", e.what()));
  } catch (...) {
    LOG_ERROR(target, error_message, base::log::field("error", "unknown exception"));
  }
}

}  // namespace

base::Result<BusOutcome> check_pipeline_bus(const ElementRef& pipeline, uint64_t limit_ns, const BusWatchStop& stop) {
  using Clock = std::chrono::steady_clock;
  GstBus* raw_bus = pipeline ? gst_element_get_bus(pipeline.get()) : nullptr;
  if (!raw_bus) return base::fail("pipeline has no bus");
  BusRef bus{raw_bus};

  const Clock::time_point start = Clock::now();
  // A limit past the clock's range waits as long as the clock can count.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start);
  const Clock::time_point deadline =
      limit_ns >= static_cast<uint64_t>(room.count()) ? Clock::time_point::max()
                                                      : start + std::chrono::nanoseconds(limit_ns);
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return BusOutcome::Timeout;
    if (stop && stop->load()) return BusOutcome::Timeout;
    const auto window = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kBusWait);
    const Clock::time_point window_end = now + window;
    // Message after message until the window is used up or a pop finds none.
    for (auto left = window; left.count() >= 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - Clock::now())) {
      GstMessage* raw = gst_bus_timed_pop(bus.bus, static_cast<GstClockTime>(left.count()) * GST_MSECOND);
      if (!raw) break;
      MessageRef message{raw};
      Verdict verdict = judge(message.message);
      if (verdict.done) return std::move(verdict.result);
      if (left.count() == 0) break;
    }
  }
}

void encode_bus_watcher(ElementRef pipeline, BusWatchStop stop) {
  watch_bus(std::move(pipeline), stop, "vorlacastd::cast_mirror", "encode pipeline error",
            "encode pipeline bus watcher ended");
}

void dlna_bus_watcher(ElementRef pipeline, BusWatchStop stop) {
  watch_bus(std::move(pipeline), stop, "vorlacastd::dlna_mirror", "DLNA encode pipeline error",
            "DLNA encode pipeline bus watcher ended");
}

}  // namespace core
