// The sender's side of one Cast Streaming mirroring session: offers one H.264
// video stream, sends the OFFER through the session messenger, applies the
// receiver's ANSWER and then owns the media sender. Reports outward only
// through its SessionCallbacks. Everything runs on the task-runner thread.
#ifndef CASTSTREAM_MIRRORING_SENDER_SESSION_H_
#define CASTSTREAM_MIRRORING_SENDER_SESSION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/public/environment.h"
#include "castkit/cast/streaming/public/message_port.h"
#include "castkit/cast/streaming/public/offer_messages.h"
#include "castkit/cast/streaming/public/receiver_message.h"
#include "castkit/cast/streaming/public/session_messenger.h"
#include "castkit/cast/streaming/sender.h"
#include "castkit/cast/streaming/sender_packet_router.h"
#include "castkit/platform/base/ip_address.h"

namespace vorlacast_caststream {

struct VideoParams {
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_bitrate_bps = 0;
  int32_t fps_numerator = 0;
  int32_t fps_denominator = 1;
};

struct SessionCallbacks {
  void* user_data = nullptr;
  void (*on_negotiated)(void* user_data) = nullptr;
  void (*on_error)(void* user_data, const char* text, size_t text_len) = nullptr;
  void (*on_picture_lost)(void* user_data) = nullptr;
  // The reply to the OFFER was refused: the session cannot negotiate any
  // more. Null: the reason goes to on_error.
  void (*on_negotiation_failed)(void* user_data, const char* text, size_t text_len) = nullptr;
};

// Where the SSRC, the AES key and the IV mask of each offer come from. The
// defaults draw fresh random values; tests hand in fixed ones.
struct OfferRandomSource {
  std::function<castkit::cast::Ssrc()> ssrc;
  std::function<std::array<uint8_t, 16>()> bytes16;
};
OfferRandomSource DefaultOfferRandomSource();

class MirroringSenderSession final : public castkit::cast::Sender::Observer {
 public:
  static constexpr int kMaxBurstBitrate = 25165824;
  static constexpr int kMinResolutionWidth = 320;
  static constexpr int kMinResolutionHeight = 240;
  static constexpr int kMinBitrate = 300000;
  static constexpr int kFallbackBitrate = 10000000;
  static constexpr int kRtpTimebase = 90000;
  static constexpr std::chrono::milliseconds kTargetDelay{400};

  MirroringSenderSession(castkit::Environment& environment, castkit::cast::MessagePort& port,
                         castkit::IPAddress remote_address, std::string source_id,
                         std::string receiver_id, VideoParams video_params,
                         SessionCallbacks callbacks,
                         OfferRandomSource random = DefaultOfferRandomSource());
  ~MirroringSenderSession() override;
  MirroringSenderSession(const MirroringSenderSession&) = delete;
  MirroringSenderSession& operator=(const MirroringSenderSession&) = delete;

  // Sends the OFFER as a request for an ANSWER; failures go to on_error.
  void Negotiate();

  // The router's bandwidth estimate in bits per second, 0 while it has too
  // little data.
  int32_t ComputeNetworkBandwidth() const;

  void ReportError(std::string_view text);
  // The OFFER could not be sent or its reply was refused.
  void ReportNegotiationFailure(std::string_view text);

  // The media sender, null until an ANSWER has been applied.
  castkit::cast::Sender* sender() const { return sender_.get(); }

  castkit::cast::VideoStream BuildVideoStream(const VideoParams& video_params);

  // Sender::Observer
  void OnFrameCanceled(castkit::cast::FrameId frame_id) override;
  void OnPictureLost() override;

 private:
  void HandleAnswer(castkit::ErrorOr<castkit::cast::ReceiverMessage> reply);

  castkit::Environment& environment_;
  const castkit::IPAddress remote_address_;
  const std::string receiver_id_;
  const VideoParams video_params_;
  const SessionCallbacks callbacks_;
  OfferRandomSource random_;
  castkit::cast::SenderSessionMessenger messenger_;
  castkit::cast::SenderPacketRouter packet_router_;
  int32_t sequence_number_ = 0;
  castkit::cast::Offer current_offer_;
  std::unique_ptr<castkit::cast::Sender> sender_;
};

}  // namespace vorlacast_caststream

#endif  // CASTSTREAM_MIRRORING_SENDER_SESSION_H_
