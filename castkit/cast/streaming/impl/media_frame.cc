#include "castkit/cast/streaming/impl/media_frame.h"

#include <utility>

namespace castkit::cast {

MediaFrame::MediaFrame()
    : dependency(FrameDependency::kUnknownDependency),
      frame_id(),
      referenced_frame_id(),
      rtp_timestamp(),
      reference_time(),
      new_playout_delay(0),
      capture_begin_time(kNoCaptureTime),
      capture_end_time(kNoCaptureTime),
      data() {}

MediaFrame::MediaFrame(FrameDependency dependency,
                       FrameId frame_id,
                       FrameId referenced_frame_id,
                       RtpTime rtp_timestamp,
                       Clock::time_point reference_time,
                       std::chrono::milliseconds new_playout_delay,
                       std::span<const uint8_t> data)
    : dependency(dependency),
      frame_id(frame_id),
      referenced_frame_id(referenced_frame_id),
      rtp_timestamp(rtp_timestamp),
      reference_time(reference_time),
      new_playout_delay(new_playout_delay),
      capture_begin_time(kNoCaptureTime),
      capture_end_time(kNoCaptureTime),
      data(data) {}

void MediaFrame::CopyMetadataTo(MediaFrame* dest) const {
  dest->dependency = dependency;
  dest->frame_id = frame_id;
  dest->referenced_frame_id = referenced_frame_id;
  dest->rtp_timestamp = rtp_timestamp;
  dest->reference_time = reference_time;
  dest->new_playout_delay = new_playout_delay;
  dest->capture_begin_time = capture_begin_time;
  dest->capture_end_time = capture_end_time;
}

EncryptedMediaFrame::EncryptedMediaFrame() = default;

EncryptedMediaFrame::EncryptedMediaFrame(EncryptedMediaFrame&& other) noexcept
    : MediaFrame(other), payload_buffer(std::move(other.payload_buffer)) {
  data = std::span<const uint8_t>(payload_buffer.data(), payload_buffer.size());
  other.payload_buffer.clear();
  other.data = std::span<const uint8_t>();
}

EncryptedMediaFrame& EncryptedMediaFrame::operator=(
    EncryptedMediaFrame&& other) noexcept {
  if (this != &other) {
    other.CopyMetadataTo(this);
    payload_buffer = std::move(other.payload_buffer);
    data = std::span<const uint8_t>(payload_buffer.data(), payload_buffer.size());
    other.payload_buffer.clear();
    other.data = std::span<const uint8_t>();
  }
  return *this;
}

EncryptedMediaFrame::~EncryptedMediaFrame() = default;

}  // namespace castkit::cast
