#ifndef CASTKIT_CAST_STREAMING_IMPL_SESSION_CONFIG_H_
#define CASTKIT_CAST_STREAMING_IMPL_SESSION_CONFIG_H_

#include <array>
#include <chrono>
#include <cstdint>

namespace castkit::cast {

using Ssrc = uint32_t;

enum class StreamType : int32_t { kUnknown = 0, kAudio = 1, kVideo = 2 };

// The negotiated parameters of one sent stream.
struct SessionConfig {
  SessionConfig(Ssrc sender_ssrc,
                Ssrc receiver_ssrc,
                int rtp_timebase,
                int channels,
                std::chrono::milliseconds target_playout_delay,
                std::array<uint8_t, 16> aes_key,
                std::array<uint8_t, 16> aes_iv_mask,
                bool extra_flag_1,
                StreamType stream_type,
                bool extra_flag_2);
  SessionConfig(const SessionConfig&) = default;
  SessionConfig& operator=(const SessionConfig&) = default;
  ~SessionConfig() = default;

  // Both SSRCs set, a positive timebase and channel count, and neither the
  // key nor the IV mask all zero.
  bool IsValid() const;

  Ssrc sender_ssrc;
  Ssrc receiver_ssrc;
  int rtp_timebase;
  int channels;
  std::chrono::milliseconds target_playout_delay;
  std::array<uint8_t, 16> aes_key;
  std::array<uint8_t, 16> aes_iv_mask;
  bool extra_flag_1;
  StreamType stream_type;
  bool extra_flag_2;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_SESSION_CONFIG_H_
