#include "castkit/cast/streaming/impl/session_config.h"

#include <algorithm>

namespace castkit::cast {

SessionConfig::SessionConfig(Ssrc sender_ssrc,
                             Ssrc receiver_ssrc,
                             int rtp_timebase,
                             int channels,
                             std::chrono::milliseconds target_playout_delay,
                             std::array<uint8_t, 16> aes_key,
                             std::array<uint8_t, 16> aes_iv_mask,
                             bool extra_flag_1,
                             StreamType stream_type,
                             bool extra_flag_2)
    : sender_ssrc(sender_ssrc),
      receiver_ssrc(receiver_ssrc),
      rtp_timebase(rtp_timebase),
      channels(channels),
      target_playout_delay(target_playout_delay),
      aes_key(aes_key),
      aes_iv_mask(aes_iv_mask),
      extra_flag_1(extra_flag_1),
      stream_type(stream_type),
      extra_flag_2(extra_flag_2) {}

bool SessionConfig::IsValid() const {
  const auto non_zero = [](uint8_t b) { return b != 0; };
  return sender_ssrc != 0 && receiver_ssrc != 0 && rtp_timebase > 0 &&
         channels > 0 && std::any_of(aes_key.begin(), aes_key.end(), non_zero) &&
         std::any_of(aes_iv_mask.begin(), aes_iv_mask.end(), non_zero);
}

}  // namespace castkit::cast
