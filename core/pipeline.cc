// Building the encode pipelines from their launch texts, and the operations
// the sessions perform on a running pipeline (pull a frame, change the bit
// rate, set a state). The bus check lives in pipeline_bus.cc.
#include "core/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gst/app/gstappsink.h>

#include "base/private_dir.h"
#include "base/utf8.h"
#include "core/pipeline_launch.h"

namespace core {

// ---- ElementRef

ElementRef::ElementRef(const ElementRef& other) : element_(other.element_) {
  if (element_) gst_object_ref(element_);
}

ElementRef& ElementRef::operator=(const ElementRef& other) {
  if (other.element_) gst_object_ref(other.element_);
  if (element_) gst_object_unref(element_);
  element_ = other.element_;
  return *this;
}

ElementRef& ElementRef::operator=(ElementRef&& other) noexcept {
  if (this != &other) {
    if (element_) gst_object_unref(element_);
    element_ = other.element_;
    other.element_ = nullptr;
  }
  return *this;
}

ElementRef::~ElementRef() {
  if (element_) gst_object_unref(element_);
}

namespace {

// Kept as one text each; the placeholders take the node id in decimal.
//
// A desktop's screen cast sends a buffer only when the picture changes, and
// videorate makes frames only when a buffer arrives: on a still screen
// neither text would produce anything (no HLS segment, no frame for the
// receiver), and after a still videorate would fill the whole gap at once.
// keepalive-time makes pipewiresrc resend its last buffer after 100 ms
// without a new one, so both keep flowing at the cost of encoding repeats
// of the same picture. videorate lets the frames since the previous buffer
// out only when the next one comes: at 100 ms they come three at a time and
// the first new picture waits at most that long. (At 1 s, the Cast sender
// got them in bursts of 30 and dropped a fifth of them as too much media
// in flight, and a DLNA start on a still screen took a second longer.)
constexpr std::string_view kCastLaunch =
    "pipewiresrc path=%VIDEO_NODE_ID% do-timestamp=true keepalive-time=100 ! videoconvert ! videoscale ! videorate ! "
    "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! "
    "vah264enc name=venc bitrate=4000 key-int-max=60 rate-control=cbr ! video/x-h264,profile=main ! "
    "h264parse name=h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
    "appsink name=appsink emit-signals=false sync=false max-buffers=4 drop=true";
constexpr std::string_view kCastPlaceholder = "%VIDEO_NODE_ID%";

constexpr std::string_view kHlsLaunch =
    "pipewiresrc path={} do-timestamp=true keepalive-time=100 ! videoconvert ! videoscale ! videorate ! "
    "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! "
    "vah264enc bitrate=4000 key-int-max=60 rate-control=cbr ! video/x-h264,profile=main ! "
    "h264parse config-interval=1 ! hlssink.video hlssink3 name=hlssink target-duration=2 playlist-length=6 "
    "max-files=10";
constexpr std::string_view kHlsPlaceholder = "{}";

constexpr const char* kSegmentPattern = "segment%05d.ts";
constexpr const char* kPlaylistName = "playlist.m3u8";

// Every occurrence of `placeholder` in `text` replaced by the node id.
std::string fill_node_id(std::string_view text, std::string_view placeholder, uint32_t node_id) {
  const std::string id = std::to_string(node_id);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(placeholder, from)) != std::string_view::npos; from = at + placeholder.size()) {
    out.append(text.substr(from, at - from));
    out.append(id);
  }
  out.append(text.substr(from));
  return out;
}

// The check form of GStreamer's initialisation: after the first success it
// does nothing.
base::Result<void> init_gstreamer() {
  GError* err = nullptr;
  if (gst_init_check(nullptr, nullptr, &err)) return {};
  std::string cause = err && err->message ? err->message : "unknown error";
  g_clear_error(&err);
  return base::fail(base::Error(std::move(cause)).context("failed to initialize GStreamer"));
}

// Parses a launch description into a top-level pipeline. A parse that
// reports an error fails even when it also returned an element (a missing
// element or a syntax error leaves a partial graph behind).
base::Result<ElementRef> parse_pipeline(const std::string& launch) {
  GError* err = nullptr;
  GstElement* parsed = gst_parse_launch(launch.c_str(), &err);
  if (parsed && g_object_is_floating(parsed)) gst_object_ref_sink(parsed);
  ElementRef graph(parsed);
  if (err || !graph) {
    std::string cause = err && err->message ? err->message : "the parser returned nothing";
    g_clear_error(&err);
    return base::fail(base::Error(std::move(cause)).context("failed to parse GStreamer pipeline"));
  }
  if (!GST_IS_PIPELINE(graph.get())) return base::fail("parsed GStreamer graph was not a top-level Pipeline");
  return graph;
}

// The element of that name inside the pipeline, with a reference of its own.
ElementRef element_named(const ElementRef& pipeline, const char* name) {
  return ElementRef(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
}

}  // namespace

namespace pipeline_launch {

std::string cast_launch_text(uint32_t node_id) { return fill_node_id(kCastLaunch, kCastPlaceholder, node_id); }

std::string hls_launch_text(uint32_t node_id) { return fill_node_id(kHlsLaunch, kHlsPlaceholder, node_id); }

std::string escape_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string hls_segment_location(const std::filesystem::path& output_dir) {
  // The sink fills the pattern printf-style; only the file name is a pattern.
  return (std::filesystem::path(escape_percent(output_dir.native())) / kSegmentPattern).native();
}

std::string hls_playlist_location(const std::filesystem::path& output_dir) {
  // The playlist location is used as it stands.
  return (output_dir / kPlaylistName).native();
}

base::Result<CastPipeline> cast_pipeline_from_launch(const std::string& launch) {
  auto pipeline = parse_pipeline(launch);
  if (!pipeline) return base::fail(std::move(pipeline).error());
  ElementRef appsink = element_named(*pipeline, "appsink");
  if (!appsink) return base::fail("parsed pipeline has no element named 'appsink'");
  if (!GST_IS_APP_SINK(appsink.get())) return base::fail("'appsink' element was not a GstAppSink");
  ElementRef venc = element_named(*pipeline, "venc");
  if (!venc) return base::fail("parsed pipeline has no element named 'venc'");
  return CastPipeline{std::move(*pipeline), std::move(appsink), std::move(venc)};
}

base::Result<ElementRef> hls_pipeline_from_launch(const std::string& launch,
                                                  const std::filesystem::path& output_dir) {
  const std::string segment = hls_segment_location(output_dir);
  const std::string playlist = hls_playlist_location(output_dir);
  auto pipeline = parse_pipeline(launch);
  if (!pipeline) return base::fail(std::move(pipeline).error());
  ElementRef sink = element_named(*pipeline, "hlssink");
  if (!sink) return base::fail("parsed pipeline has no element named 'hlssink'");
  if (!base::utf8::is_valid(segment)) return base::fail("HLS segment path is not valid UTF-8");
  g_object_set(sink.get(), "location", segment.c_str(), nullptr);
  if (!base::utf8::is_valid(playlist)) return base::fail("HLS playlist path is not valid UTF-8");
  g_object_set(sink.get(), "playlist-location", playlist.c_str(), nullptr);
  return std::move(*pipeline);
}

}  // namespace pipeline_launch

// ---- builders

base::Result<CastPipeline> build_cast_pipeline(uint32_t node_id) {
  if (auto init = init_gstreamer(); !init) return base::fail(std::move(init).error());
  return pipeline_launch::cast_pipeline_from_launch(pipeline_launch::cast_launch_text(node_id));
}

base::Result<ElementRef> build_hls_pipeline(uint32_t node_id, const std::filesystem::path& output_dir) {
  if (auto init = init_gstreamer(); !init) return base::fail(std::move(init).error());
  // The directory is the service's own: made 0700 when missing, and used
  // only when it belongs to this user alone.
  std::error_code ec;
  const auto absolute = output_dir.empty() ? output_dir : std::filesystem::absolute(output_dir, ec);
  auto made = absolute.empty() ? base::Result<base::UniqueFd>(base::fail(base::Error::from_errno(ENOENT)))
                               : base::open_private_dir(absolute);
  if (!made) {
    return base::fail(std::move(made).error().context(fmt::format("failed to create HLS output dir {}",
                                                                  output_dir.native())));
  }
  return pipeline_launch::hls_pipeline_from_launch(pipeline_launch::hls_launch_text(node_id), output_dir);
}

// ---- a running pipeline

namespace {

// Pulls one sample, waiting at most `timeout` (GST_CLOCK_TIME_NONE: as
// long as it takes).
base::Result<std::optional<EncodedFrame>> pull_frame(const ElementRef& appsink, GstClockTime timeout,
                                                     bool& timed_out) {
  timed_out = false;
  if (!appsink || !GST_IS_APP_SINK(appsink.get())) return base::fail("appsink pull_sample failed: Failed to pull sample");
  GstAppSink* sink = GST_APP_SINK(appsink.get());
  GstSample* sample = timeout == GST_CLOCK_TIME_NONE ? gst_app_sink_pull_sample(sink)
                                                     : gst_app_sink_try_pull_sample(sink, timeout);
  if (!sample) {
    // An app sink that left PAUSED/PLAYING also reports end of stream, so a
    // pipeline stopped during the wait ends the pull here.
    if (gst_app_sink_is_eos(sink)) return std::optional<EncodedFrame>();
    if (timeout != GST_CLOCK_TIME_NONE) {
      timed_out = true;
      return std::optional<EncodedFrame>();
    }
    return base::fail("appsink pull_sample failed: Failed to pull sample");
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) {
    gst_sample_unref(sample);
    return base::fail("pulled sample had no buffer");
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return base::fail(base::Error("Failed to map buffer readable").context("failed to map sample buffer readable"));
  }
  EncodedFrame frame;
  frame.data.assign(map.data, map.data + map.size);
  frame.key_frame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  frame.has_pts = GST_CLOCK_TIME_IS_VALID(pts);
  frame.pts_us = frame.has_pts ? pts / 1000 : 0;
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  return std::optional<EncodedFrame>(std::move(frame));
}

}  // namespace

base::Result<std::optional<EncodedFrame>> pull_encoded_frame(const ElementRef& appsink) {
  bool timed_out = false;
  return pull_frame(appsink, GST_CLOCK_TIME_NONE, timed_out);
}

base::Result<std::optional<EncodedFrame>> try_pull_encoded_frame(const ElementRef& appsink, uint64_t timeout_ns,
                                                                 bool& timed_out) {
  // GST_CLOCK_TIME_NONE would mean no limit at all.
  return pull_frame(appsink, std::min<uint64_t>(timeout_ns, GST_CLOCK_TIME_NONE - 1), timed_out);
}

void set_encoder_bitrate(const ElementRef& venc, uint32_t kbps) {
  if (!venc) return;
  GObject* object = G_OBJECT(venc.get());
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), "bitrate");
  if (!spec) {
    g_warning("element %s has no \"bitrate\" property", GST_ELEMENT_NAME(venc.get()));
    return;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, kbps);
  g_object_set_property(object, "bitrate", &value);
  g_value_unset(&value);
}

base::Result<void> set_pipeline_state(const ElementRef& pipeline, GstState state) {
  if (!pipeline || gst_element_set_state(pipeline.get(), state) == GST_STATE_CHANGE_FAILURE) {
    return base::fail(fmt::format("failed to set the pipeline to {}", gst_element_state_get_name(state)));
  }
  return {};
}

}  // namespace core
