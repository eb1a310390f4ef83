#ifndef CASTKIT_CAST_STREAMING_IMPL_MEDIA_FRAME_H_
#define CASTKIT_CAST_STREAMING_IMPL_MEDIA_FRAME_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

enum class FrameDependency : uint8_t {
  kUnknownDependency = 0,
  kDependent = 1,
  kKeyFrame = 3,
};

// One encoded frame as the caller hands it to a sender. |data| is a view: the
// bytes need only live until the sender has accepted or refused the frame.
struct MediaFrame {
  // Marks an absent capture time.
  static constexpr Clock::time_point kNoCaptureTime = Clock::time_point::min();

  MediaFrame();
  MediaFrame(FrameDependency dependency,
             FrameId frame_id,
             FrameId referenced_frame_id,
             RtpTime rtp_timestamp,
             Clock::time_point reference_time,
             std::chrono::milliseconds new_playout_delay,
             std::span<const uint8_t> data);
  MediaFrame(const MediaFrame&) = default;
  MediaFrame& operator=(const MediaFrame&) = default;
  ~MediaFrame() = default;

  // Copies every field but |data|.
  void CopyMetadataTo(MediaFrame* dest) const;

  bool is_key_frame() const { return dependency == FrameDependency::kKeyFrame; }

  FrameDependency dependency;
  FrameId frame_id;
  FrameId referenced_frame_id;
  RtpTime rtp_timestamp;
  Clock::time_point reference_time;
  std::chrono::milliseconds new_playout_delay;
  Clock::time_point capture_begin_time;
  Clock::time_point capture_end_time;
  std::span<const uint8_t> data;
};

// A MediaFrame whose |data| shows its own encrypted |payload_buffer|. Moved,
// never copied.
struct EncryptedMediaFrame : public MediaFrame {
  EncryptedMediaFrame();
  EncryptedMediaFrame(EncryptedMediaFrame&& other) noexcept;
  EncryptedMediaFrame& operator=(EncryptedMediaFrame&& other) noexcept;
  EncryptedMediaFrame(const EncryptedMediaFrame&) = delete;
  EncryptedMediaFrame& operator=(const EncryptedMediaFrame&) = delete;
  ~EncryptedMediaFrame();

  std::vector<uint8_t> payload_buffer;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_MEDIA_FRAME_H_
