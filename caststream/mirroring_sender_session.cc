#include "caststream/mirroring_sender_session.h"

#include <algorithm>
#include <utility>

#include "castkit/cast/streaming/impl/sender_impl.h"
#include "castkit/util/crypto/random_bytes.h"
#include "castkit/util/logging.h"

namespace vorlacast_caststream {

using castkit::Error;
using castkit::ErrorOr;
using castkit::cast::Answer;
using castkit::cast::ReceiverMessage;
using castkit::cast::SenderMessage;
using castkit::cast::SessionConfig;
using castkit::cast::VideoStream;

namespace {

// The router takes its packet size from the Environment's remote endpoint
// when it is built, before the ANSWER names the port: give the endpoint the
// receiver's address (and so its family) first. Port 0 matches no datagram.
castkit::Environment& WithRemoteFamily(castkit::Environment& environment,
                                       const castkit::IPAddress& address) {
  environment.set_remote_endpoint(castkit::IPEndpoint{address, 0});
  return environment;
}

}  // namespace

OfferRandomSource DefaultOfferRandomSource() {
  return OfferRandomSource{[] { return castkit::cast::GenerateSsrc(false); },
                           [] { return castkit::GenerateRandomBytes16(); }};
}

MirroringSenderSession::MirroringSenderSession(castkit::Environment& environment,
                                               castkit::cast::MessagePort& port,
                                               castkit::IPAddress remote_address,
                                               std::string source_id, std::string receiver_id,
                                               VideoParams video_params,
                                               SessionCallbacks callbacks,
                                               OfferRandomSource random)
    : environment_(environment),
      remote_address_(std::move(remote_address)),
      receiver_id_(std::move(receiver_id)),
      video_params_(video_params),
      callbacks_(callbacks),
      random_(std::move(random)),
      messenger_(port, std::move(source_id), receiver_id_,
                 [this](Error error) { ReportError(error.message()); },
                 environment.task_runner()),
      packet_router_(WithRemoteFamily(environment, remote_address_), kMaxBurstBitrate) {
  current_offer_.cast_mode = castkit::cast::CastMode::kMirroring;
}

MirroringSenderSession::~MirroringSenderSession() {
  if (sender_) {
    sender_->SetObserver(nullptr);
    sender_.reset();
  }
}

VideoStream MirroringSenderSession::BuildVideoStream(const VideoParams& video_params) {
  VideoStream video;
  video.stream.index = 0;
  video.stream.type = castkit::cast::Stream::Type::kVideoSource;
  video.stream.channels = 1;
  video.stream.rtp_payload_type =
      castkit::cast::GetPayloadType(castkit::cast::VideoCodec::kH264, true);
  video.stream.ssrc = random_.ssrc();
  video.stream.target_delay = kTargetDelay;
  video.stream.aes_key = random_.bytes16();
  video.stream.aes_iv_mask = random_.bytes16();
  video.stream.receiver_rtcp_event_log = true;
  video.stream.rtp_timebase = kRtpTimebase;
  video.codec = castkit::cast::VideoCodec::kH264;
  video.max_frame_rate = {video_params.fps_numerator, video_params.fps_denominator};
  video.max_bit_rate =
      video_params.max_bitrate_bps < kMinBitrate ? kFallbackBitrate : video_params.max_bitrate_bps;
  video.resolutions = {{std::max(video_params.width, kMinResolutionWidth),
                        std::max(video_params.height, kMinResolutionHeight)}};
  return video;
}

void MirroringSenderSession::Negotiate() {
  VideoStream stream = BuildVideoStream(video_params_);
  current_offer_ = castkit::cast::Offer{castkit::cast::CastMode::kMirroring, {}, {stream}};
  sequence_number_ += 1;

  SenderMessage message;
  message.type = SenderMessage::Type::kOffer;
  message.sequence_number = sequence_number_;
  message.valid = true;
  message.body = current_offer_;
  Error error = messenger_.SendRequest(
      std::move(message), ReceiverMessage::Type::kAnswer,
      [this](ErrorOr<ReceiverMessage> reply) { HandleAnswer(std::move(reply)); });
  if (!error.ok()) {
    ReportNegotiationFailure(error.message());
  }
}

void MirroringSenderSession::HandleAnswer(ErrorOr<ReceiverMessage> reply) {
  // No reply in time: the caller's own wait tells that story.
  if (reply.is_error()) {
    ReportError(reply.error().message());
    return;
  }
  const ReceiverMessage& message = reply.value();
  const Answer* answer = std::get_if<Answer>(&message.body);
  if (!message.valid || message.type != ReceiverMessage::Type::kAnswer || answer == nullptr) {
    ReportNegotiationFailure("Receiver sent an invalid or unexpected ANSWER response");
    return;
  }

  CK_CHECK(!current_offer_.video_streams.empty());
  const VideoStream& stream = current_offer_.video_streams.front();
  environment_.set_remote_endpoint(
      castkit::IPEndpoint{remote_address_, static_cast<uint16_t>(answer->udp_port)});

  const SessionConfig config(stream.stream.ssrc, answer->ssrcs.front(),
                             stream.stream.rtp_timebase, stream.stream.channels,
                             stream.stream.target_delay, stream.stream.aes_key,
                             stream.stream.aes_iv_mask, true,
                             castkit::cast::ToStreamType(stream.stream.rtp_payload_type, true),
                             true);
  // A receiver SSRC equal to our own would make RTP and RTCP ambiguous; the
  // media sender refuses it, so it is an invalid configuration here.
  if (!config.IsValid() || config.receiver_ssrc == config.sender_ssrc) {
    ReportNegotiationFailure("Derived an invalid SessionConfig from the ANSWER");
    return;
  }

  // A repeated ANSWER replaces the media sender. The old one leaves the
  // router first, so the new one may use the same receiver SSRC.
  if (sender_) {
    sender_->SetObserver(nullptr);
    sender_.reset();
  }
  sender_ = std::make_unique<castkit::cast::SenderImpl>(environment_, packet_router_, config,
                                                        stream.stream.rtp_payload_type);
  sender_->SetObserver(this);
  if (callbacks_.on_negotiated) {
    callbacks_.on_negotiated(callbacks_.user_data);
  }
}

int32_t MirroringSenderSession::ComputeNetworkBandwidth() const {
  return packet_router_.ComputeNetworkBandwidth();
}

void MirroringSenderSession::ReportError(std::string_view text) {
  if (callbacks_.on_error) {
    callbacks_.on_error(callbacks_.user_data, text.data(), text.size());
  }
}

void MirroringSenderSession::ReportNegotiationFailure(std::string_view text) {
  if (callbacks_.on_negotiation_failed) {
    callbacks_.on_negotiation_failed(callbacks_.user_data, text.data(), text.size());
  } else {
    ReportError(text);
  }
}

void MirroringSenderSession::OnFrameCanceled(castkit::cast::FrameId) {}

void MirroringSenderSession::OnPictureLost() {
  if (callbacks_.on_picture_lost) {
    callbacks_.on_picture_lost(callbacks_.user_data);
  }
}

}  // namespace vorlacast_caststream
