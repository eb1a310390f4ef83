#ifndef CASTKIT_CAST_STREAMING_IMPL_SENDER_IMPL_H_
#define CASTKIT_CAST_STREAMING_IMPL_SENDER_IMPL_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/compound_rtcp_parser.h"
#include "castkit/cast/streaming/impl/frame_crypto.h"
#include "castkit/util/log_limiter.h"
#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/impl/rtcp_session.h"
#include "castkit/cast/streaming/impl/rtp_packetizer.h"
#include "castkit/cast/streaming/impl/sender_report_builder.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/impl/statistics_dispatcher.h"
#include "castkit/cast/streaming/public/environment.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/cast/streaming/sender.h"
#include "castkit/cast/streaming/sender_packet_router.h"
#include "castkit/util/bit_vector.h"

namespace castkit::cast {

// Sends one media stream: encrypts each accepted frame into one of 120 slots,
// hands its RTP packets to the router on demand, sends sender reports, and
// acts on the receiver's RTCP feedback.
class SenderImpl final : public Sender,
                         public SenderPacketRouter::Sender,
                         public CompoundRtcpParser::Client {
 public:
  static constexpr int kMaxUnackedFrames = 120;
  // Sender reports remembered for round-trip measurement.
  static constexpr int kNumRecentSenderReports = 16;

  // |environment| and |packet_router| must outlive the sender.
  SenderImpl(Environment& environment,
             SenderPacketRouter& packet_router,
             SessionConfig config,
             uint8_t rtp_payload_type);
  SenderImpl(const SenderImpl&) = delete;
  SenderImpl& operator=(const SenderImpl&) = delete;
  ~SenderImpl() override;

  // Sender.
  const SessionConfig& config() const override { return config_; }
  void SetObserver(cast::Sender::Observer* observer) override;
  size_t GetNumberOfFramesInFlight() const override;
  Clock::duration GetInFlightMediaDuration(RtpTime next_frame_rtp_timestamp) const override;
  Clock::duration GetMaxInFlightMediaDuration() const override;
  bool NeedsKeyFrame() const override;
  FrameId GetNextFrameId() const override;
  Clock::duration GetCurrentRoundTripTime() const override;
  EnqueueFrameResult EnqueueFrame(const MediaFrame& frame) override;
  void CancelInFlightData() override;
  void RecordStatisticsEvent(FrameId frame_id, RtpTime rtp_timestamp,
                             Clock::time_point time) override;

  // SenderPacketRouter::Sender.
  void OnReceivedRtcpPacket(Clock::time_point arrival_time,
                            std::span<const uint8_t> packet) override;
  std::span<uint8_t> TakeRtcpPacket(Clock::time_point send_time,
                                    std::span<uint8_t> buffer) override;
  std::span<uint8_t> TakeRtpPacket(Clock::time_point send_time,
                                   std::span<uint8_t> buffer) override;
  Clock::time_point GetNextRtpSendTime() const override;
  uint64_t GetSendMetadataWord() const override { return 0; }
  StreamType GetStreamType() const override { return config_.stream_type; }

  // CompoundRtcpParser::Client.
  void OnReceiverReferenceTime(Clock::time_point reference_time) override;
  void OnReceiverReport(const RtcpReportBlock& receiver_report) override;
  void OnReceiverFrameLogs(std::vector<FrameLogMessage> messages) override;
  void OnReceiverPictureLoss() override;
  void OnReceiverCheckpoint(FrameId frame_id,
                            std::chrono::milliseconds playout_delay) override;
  void OnReceiverAckedFrames(std::vector<FrameId> acks) override;
  void OnReceiverMissingPackets(std::vector<NackEntry> nacks) override;
  bool IsFrameInFlight(FrameId frame_id) const override;

  std::chrono::milliseconds target_playout_delay() const { return target_playout_delay_; }
  FrameId checkpoint_frame_id() const { return checkpoint_frame_id_; }
  FrameId last_enqueued_frame_id() const { return last_enqueued_frame_id_; }
  FrameId latest_frame_seen_by_receiver() const { return latest_frame_seen_by_receiver_; }

 private:
  struct FrameSlot {
    std::optional<EncryptedMediaFrame> frame;
    BitVector needs_send;
    std::vector<Clock::time_point> last_send_times;

    bool is_active_for_frame(FrameId frame_id) const {
      return frame && frame->frame_id == frame_id;
    }
    int num_packets() const { return needs_send.size(); }
  };

  struct ChosenPacket {
    FrameSlot* slot = nullptr;
    int packet_id = 0;
    explicit operator bool() const { return slot != nullptr; }
  };

  struct ChosenPacketAndWhen : ChosenPacket {
    Clock::time_point when = SenderPacketRouter::kNever;
  };

  struct RecentReport {
    StatusReportId id = 0;
    Clock::time_point send_time{};
    bool valid = false;
  };

  // The slot of |frame_id| (floor modulo, so any id maps to a slot).
  FrameSlot* get_slot_for(FrameId frame_id);
  const FrameSlot* get_slot_for(FrameId frame_id) const;

  ChosenPacket FindNextFlaggedPacket() const;
  ChosenPacketAndWhen FindKickstartPacket() const;
  void CancelPendingFrame(FrameId frame_id, bool was_acked);
  void DispatchCanceledFrames();
  bool IsRecentSenderReport(StatusReportId id) const;

  const SessionConfig config_;
  SenderPacketRouter& router_;
  RtcpSession rtcp_session_;
  CompoundRtcpParser compound_parser_;
  SenderReportBuilder report_builder_;
  RtpPacketizer packetizer_;
  const int rtp_timebase_;
  FrameCrypto frame_crypto_;
  StatisticsDispatcher stats_dispatcher_;

  std::array<FrameSlot, kMaxUnackedFrames> frame_slots_;
  size_t num_frames_in_flight_ = 0;
  FrameId last_enqueued_frame_id_ = FrameId::first() - 1;
  FrameId checkpoint_frame_id_ = FrameId::first() - 1;
  FrameId latest_frame_seen_by_receiver_ = FrameId::first() - 1;
  std::chrono::milliseconds target_playout_delay_;
  FrameId playout_delay_changed_frame_id_ = FrameId::first();
  Clock::time_point rtcp_packet_arrival_time_ = SenderPacketRouter::kNever;
  Clock::duration current_round_trip_time_{0};
  RtcpSenderReport pending_sender_report_;
  FrameId picture_loss_frame_id_ = FrameId::first() - 1;
  FrameId newest_key_frame_id_ = FrameId::first() - 1;
  cast::Sender::Observer* observer_ = nullptr;
  std::vector<FrameId> canceled_frames_to_report_;

  std::array<RecentReport, kNumRecentSenderReports> recent_reports_{};
  size_t next_recent_report_ = 0;

  LogLimiter rtt_cap_log_limiter_;
  LogLimiter checkpoint_log_limiter_;
  LogLimiter playout_delay_log_limiter_;
  LogLimiter ack_log_limiter_;
  LogLimiter nack_log_limiter_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_SENDER_IMPL_H_
