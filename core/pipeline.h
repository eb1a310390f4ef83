// The two GStreamer encode pipelines (Cast: an app sink of Annex B access
// units; DLNA: an HLS sink writing MPEG-TS segments and a playlist) and what
// the sessions do with a running pipeline: pull a frame, change the
// encoder's bit rate, set a state and watch the bus on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gst/gst.h>

#include "base/error.h"

namespace core {

// One owned reference to a GStreamer element (or pipeline). Copies take a
// reference of their own; destruction drops it.
class ElementRef {
 public:
  ElementRef() = default;
  // Takes over one reference that the caller owns (may be null).
  explicit ElementRef(GstElement* adopted) : element_(adopted) {}
  ElementRef(const ElementRef& other);
  ElementRef& operator=(const ElementRef& other);
  ElementRef(ElementRef&& other) noexcept : element_(other.element_) { other.element_ = nullptr; }
  ElementRef& operator=(ElementRef&& other) noexcept;
  ~ElementRef();

  GstElement* get() const { return element_; }
  explicit operator bool() const { return element_ != nullptr; }

 private:
  GstElement* element_ = nullptr;
};

// The Cast pipeline with its app sink ("appsink") and encoder ("venc").
struct CastPipeline {
  ElementRef pipeline;
  ElementRef appsink;
  ElementRef venc;
};

// Both build in the NULL state.
base::Result<CastPipeline> build_cast_pipeline(uint32_t node_id);
// Creates `output_dir` (0700) when missing.
base::Result<ElementRef> build_hls_pipeline(uint32_t node_id, const std::filesystem::path& output_dir);

// One H.264 access unit (Annex B) pulled from the Cast pipeline.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool key_frame = false;  // the buffer lacks the delta-unit flag
  uint64_t pts_us = 0;     // PTS in microseconds, 0 when the buffer has none
  bool has_pts = false;    // false when the buffer carried no PTS
};

// Blocks until the app sink has a sample. No frame (nullopt) at the end of
// the stream, which includes a pipeline that left PAUSED/PLAYING.
base::Result<std::optional<EncodedFrame>> pull_encoded_frame(const ElementRef& appsink);
// Like pull_encoded_frame, but waits at most `timeout_ns`: a wait that ends
// with neither a sample nor the end of the stream sets `timed_out` and
// returns no frame.
base::Result<std::optional<EncodedFrame>> try_pull_encoded_frame(const ElementRef& appsink, uint64_t timeout_ns,
                                                                 bool& timed_out);

// Sets the encoder's "bitrate" property (kbit/s).
void set_encoder_bitrate(const ElementRef& venc, uint32_t kbps);

// Sets a pipeline's state; fails ("failed to set the pipeline to <STATE>")
// only when GStreamer reports GST_STATE_CHANGE_FAILURE.
base::Result<void> set_pipeline_state(const ElementRef& pipeline, GstState state);

enum class BusOutcome { Eos, Timeout };

// Set by a session's teardown so that its bus watcher ends within one of its
// 500 ms waits.
using BusWatchStop = std::shared_ptr<std::atomic<bool>>;

// Blocks until end of stream, an error message, the limit (nanoseconds) or,
// when `stop` is given, the flag being set (answered as Timeout).
base::Result<BusOutcome> check_pipeline_bus(const ElementRef& pipeline, uint64_t limit_ns,
                                           const BusWatchStop& stop = nullptr);

// Thread bodies: one bus check with a limit of one hour, logged under
// vorlacastd::cast_mirror / vorlacastd::dlna_mirror.
void encode_bus_watcher(ElementRef pipeline, BusWatchStop stop);
void dlna_bus_watcher(ElementRef pipeline, BusWatchStop stop);

}  // namespace core
