#include "castkit/cast/streaming/impl/sender_impl.h"

#include <algorithm>
#include <utility>

#include "castkit/cast/streaming/impl/rtp_defines.h"
#include "castkit/util/logging.h"

namespace castkit::cast {

// Durations print as "400 ms" and "1500 µs".
using ::castkit::operator<<;

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A measured round trip is never taken as shorter than this.
constexpr Clock::duration kMinRoundTripTime = microseconds(75);
// The in-flight media bound never drops below this.
constexpr Clock::duration kMinInFlightMediaDuration = microseconds(66000);

Clock::duration UpdateRoundTripEstimate(Clock::duration current,
                                        Clock::duration measured) {
  if (current == Clock::duration::zero()) {
    return measured;
  }
  if (current < measured) {
    return (current + measured) / 2;
  }
  return (measured + 7 * current) / 8;
}

}  // namespace

SenderImpl::SenderImpl(Environment& environment,
                       SenderPacketRouter& packet_router,
                       SessionConfig config,
                       uint8_t rtp_payload_type)
    : config_(std::move(config)),
      router_(packet_router),
      rtcp_session_(config_.sender_ssrc, config_.receiver_ssrc, environment.now()),
      compound_parser_(rtcp_session_, *this),
      report_builder_(rtcp_session_),
      packetizer_(rtp_payload_type, config_.sender_ssrc, packet_router.max_packet_size()),
      rtp_timebase_(config_.rtp_timebase),
      frame_crypto_(config_.aes_key, config_.aes_iv_mask),
      stats_dispatcher_(environment),
      target_playout_delay_(config_.target_playout_delay) {
  CK_CHECK_NE(rtcp_session_.sender_ssrc(), rtcp_session_.receiver_ssrc());
  CK_CHECK_GT(rtp_timebase_, 0);
  CK_CHECK_GT(target_playout_delay_, milliseconds::zero());

  pending_sender_report_.reference_time = SenderPacketRouter::kNever;
  router_.RegisterSender(config_.receiver_ssrc, this);
}

SenderImpl::~SenderImpl() {
  router_.UnregisterSender(config_.receiver_ssrc);
}

void SenderImpl::SetObserver(cast::Sender::Observer* observer) {
  CK_CHECK_NE(observer_, observer);
  observer_ = observer;
}

size_t SenderImpl::GetNumberOfFramesInFlight() const {
  return num_frames_in_flight_;
}

Clock::duration SenderImpl::GetInFlightMediaDuration(RtpTime next_frame_rtp_timestamp) const {
  if (num_frames_in_flight_ == 0) {
    return Clock::duration::zero();
  }
  // Normally the frame just after the checkpoint; when feedback arrived out
  // of order it may already be gone, and the oldest frame still held counts.
  for (FrameId id = checkpoint_frame_id_ + 1; id <= last_enqueued_frame_id_; ++id) {
    const FrameSlot* slot = get_slot_for(id);
    if (slot->is_active_for_frame(id)) {
      return TicksToDuration(next_frame_rtp_timestamp - slot->frame->rtp_timestamp,
                             rtp_timebase_);
    }
  }
  return Clock::duration::zero();
}

Clock::duration SenderImpl::GetMaxInFlightMediaDuration() const {
  const Clock::duration upper_bound = std::max<Clock::duration>(
      kMinInFlightMediaDuration,
      microseconds(target_playout_delay_.count() * 1000 / 3));
  return std::clamp<Clock::duration>(2 * current_round_trip_time_,
                                     kMinInFlightMediaDuration, upper_bound);
}

bool SenderImpl::NeedsKeyFrame() const {
  return newest_key_frame_id_ <= picture_loss_frame_id_;
}

FrameId SenderImpl::GetNextFrameId() const {
  return last_enqueued_frame_id_ + 1;
}

Clock::duration SenderImpl::GetCurrentRoundTripTime() const {
  return current_round_trip_time_;
}

EnqueueFrameResult SenderImpl::EnqueueFrame(const MediaFrame& frame) {
  CK_CHECK_EQ(frame.frame_id, GetNextFrameId());
  CK_CHECK_GE(frame.referenced_frame_id, FrameId::first());
  if (frame.frame_id != FrameId::first()) {
    CK_CHECK_GT(frame.rtp_timestamp, pending_sender_report_.rtp_timestamp);
  }
  // An empty payload may come without storage.
  CK_CHECK(frame.data.data() || frame.data.empty());

  if (frame.frame_id - checkpoint_frame_id_ > kMaxUnackedFrames) {
    return EnqueueFrameResult::kFrameIdSpanExceeded;
  }
  if (GetInFlightMediaDuration(frame.rtp_timestamp) > GetMaxInFlightMediaDuration()) {
    return EnqueueFrameResult::kTooMuchMediaInFlight;
  }

  FrameSlot& slot = *get_slot_for(frame.frame_id);
  CK_CHECK(!slot.frame);
  slot.frame.emplace(frame_crypto_.Encrypt(frame));
  const int num_packets = packetizer_.ComputeNumberOfPackets(*slot.frame);
  if (num_packets < 1) {
    slot.frame.reset();
    return EnqueueFrameResult::kPayloadTooLarge;
  }
  try {
    slot.needs_send.Resize(num_packets, true);
    slot.last_send_times.assign(static_cast<size_t>(num_packets), SenderPacketRouter::kNever);
  } catch (...) {
    // Out of memory: the frame was not taken, and its slot stays free.
    slot.frame.reset();
    throw;
  }

  ++num_frames_in_flight_;
  last_enqueued_frame_id_ = frame.frame_id;
  CK_CHECK_LE(num_frames_in_flight_,
              static_cast<size_t>(last_enqueued_frame_id_ - checkpoint_frame_id_));

  if (frame.is_key_frame()) {
    newest_key_frame_id_ = frame.frame_id;
  }
  if (frame.new_playout_delay > milliseconds::zero()) {
    target_playout_delay_ = frame.new_playout_delay;
    playout_delay_changed_frame_id_ = frame.frame_id;
  }

  if (frame.frame_id == FrameId::first() ||
      frame.reference_time >= pending_sender_report_.reference_time) {
    pending_sender_report_.reference_time = frame.reference_time;
  }
  pending_sender_report_.rtp_timestamp = frame.rtp_timestamp;

  if (current_round_trip_time_ == Clock::duration::zero()) {
    router_.RequestRtcpSend(config_.receiver_ssrc);
  }
  router_.RequestRtpSend(config_.receiver_ssrc);

  stats_dispatcher_.DispatchEnqueueEvents(config_.stream_type, frame);
  return EnqueueFrameResult::kOk;
}

void SenderImpl::CancelInFlightData() {
  while (checkpoint_frame_id_ < last_enqueued_frame_id_) {
    ++checkpoint_frame_id_;
    CancelPendingFrame(checkpoint_frame_id_, false);
  }
  DispatchCanceledFrames();
}

void SenderImpl::RecordStatisticsEvent(FrameId frame_id,
                                       RtpTime rtp_timestamp,
                                       Clock::time_point time) {
  stats_dispatcher_.DispatchFrameEvent(config_.stream_type, frame_id, rtp_timestamp, time);
}

void SenderImpl::OnReceivedRtcpPacket(Clock::time_point arrival_time,
                                      std::span<const uint8_t> packet) {
  rtcp_packet_arrival_time_ = arrival_time;
  if (compound_parser_.Parse(packet, last_enqueued_frame_id_)) {
    router_.network_bandwidth_estimator().OnRtcpReceived(arrival_time,
                                                         current_round_trip_time_);
  }
}

std::span<uint8_t> SenderImpl::TakeRtcpPacket(Clock::time_point send_time,
                                              std::span<uint8_t> buffer) {
  if (pending_sender_report_.reference_time == SenderPacketRouter::kNever) {
    return {};
  }
  RtcpSenderReport report = pending_sender_report_;
  report.reference_time = send_time;
  report.rtp_timestamp +=
      DurationToTicks(send_time - pending_sender_report_.reference_time, rtp_timebase_)
          .value();
  const auto [packet, report_id] = report_builder_.BuildPacket(report, buffer);

  recent_reports_[next_recent_report_] = RecentReport{report_id, send_time, true};
  next_recent_report_ = (next_recent_report_ + 1) % recent_reports_.size();
  return packet;
}

std::span<uint8_t> SenderImpl::TakeRtpPacket(Clock::time_point send_time,
                                             std::span<uint8_t> buffer) {
  ChosenPacket chosen = FindNextFlaggedPacket();
  if (!chosen) {
    const ChosenPacketAndWhen kickstart = FindKickstartPacket();
    if (!kickstart || send_time < kickstart.when) {
      return {};
    }
    chosen = kickstart;
    CK_CHECK(chosen);
  }

  const std::span<uint8_t> packet = packetizer_.GeneratePacket(
      *chosen.slot->frame, static_cast<uint16_t>(chosen.packet_id), buffer);
  chosen.slot->needs_send.Clear(chosen.packet_id);
  chosen.slot->last_send_times[static_cast<size_t>(chosen.packet_id)] = send_time;

  ++pending_sender_report_.packet_count;
  const int64_t approximate_octet_count =
      static_cast<int64_t>(packet.size()) - kBaseRtpHeaderSize;
  CK_CHECK_GE(approximate_octet_count, 0);
  pending_sender_report_.octet_count += static_cast<uint32_t>(approximate_octet_count);
  return packet;
}

Clock::time_point SenderImpl::GetNextRtpSendTime() const {
  if (FindNextFlaggedPacket()) {
    return SenderPacketRouter::kAsap;
  }
  return FindKickstartPacket().when;
}

void SenderImpl::OnReceiverReferenceTime(Clock::time_point /*reference_time*/) {}

void SenderImpl::OnReceiverReport(const RtcpReportBlock& receiver_report) {
  CK_CHECK_NE(rtcp_packet_arrival_time_, SenderPacketRouter::kNever);

  // Only a report block that names one of our recent sender reports measures
  // anything; an id of 0 means the receiver has not seen one yet.
  if (!IsRecentSenderReport(receiver_report.last_sender_report_id)) {
    return;
  }
  const Clock::time_point report_send_time = report_builder_.GetRecentReportTime(
      receiver_report.last_sender_report_id, rtcp_packet_arrival_time_);
  const Clock::duration non_network_delay =
      microseconds(receiver_report.delay_since_last_sender_report * 15625 / 1024);
  Clock::duration measured =
      rtcp_packet_arrival_time_ - report_send_time - non_network_delay;
  if (measured < kMinRoundTripTime) {
    measured = kMinRoundTripTime;
  }
  const Clock::duration cap = duration_cast<Clock::duration>(target_playout_delay_);
  if (measured > cap) {
    int64_t suppressed = 0;
    if (rtt_cap_log_limiter_.ShouldLog(rtcp_packet_arrival_time_, &suppressed)) {
      CK_LOG_WARN << "Capping round-trip time measurement (" << measured
                  << ") to the current target playout delay (" << target_playout_delay_
                  << ")." << CK_SUPPRESSED_SUFFIX(suppressed);
    }
    measured = cap;
  }
  current_round_trip_time_ = UpdateRoundTripEstimate(current_round_trip_time_, measured);
}

void SenderImpl::OnReceiverFrameLogs(std::vector<FrameLogMessage> messages) {
  stats_dispatcher_.DispatchFrameLogMessages(config_.stream_type, messages);
}

void SenderImpl::OnReceiverPictureLoss() {
  if (checkpoint_frame_id_ < newest_key_frame_id_) {
    return;  // a newer key frame is already on its way
  }
  picture_loss_frame_id_ = checkpoint_frame_id_;
  if (observer_) {
    observer_->OnPictureLost();
  }
}

void SenderImpl::OnReceiverCheckpoint(FrameId frame_id, milliseconds playout_delay) {
  if (frame_id > last_enqueued_frame_id_) {
    int64_t suppressed = 0;
    if (checkpoint_log_limiter_.ShouldLog(rtcp_packet_arrival_time_, &suppressed)) {
      CK_LOG_ERROR << "Ignoring checkpoint for " << frame_id
                   << " because this Sender could not have sent any frames after "
                   << last_enqueued_frame_id_ << "." << CK_SUPPRESSED_SUFFIX(suppressed);
    }
    return;
  }
  CK_CHECK_GE(playout_delay, milliseconds::zero());

  while (checkpoint_frame_id_ < frame_id) {
    ++checkpoint_frame_id_;
    const FrameSlot* slot = get_slot_for(checkpoint_frame_id_);
    if (slot->is_active_for_frame(checkpoint_frame_id_)) {
      stats_dispatcher_.DispatchAckEvent(config_.stream_type, slot->frame->rtp_timestamp,
                                         checkpoint_frame_id_);
      CancelPendingFrame(checkpoint_frame_id_, true);
    }
  }
  latest_frame_seen_by_receiver_ = std::max(latest_frame_seen_by_receiver_, frame_id);
  DispatchCanceledFrames();

  if (playout_delay != target_playout_delay_ &&
      frame_id >= playout_delay_changed_frame_id_) {
    int64_t suppressed = 0;
    if (playout_delay_log_limiter_.ShouldLog(rtcp_packet_arrival_time_, &suppressed)) {
      CK_LOG_WARN << "Sender's target playout delay (" << target_playout_delay_
                  << ") disagrees with the Receiver's (" << playout_delay << ")"
                  << CK_SUPPRESSED_SUFFIX(suppressed);
    }
  }
}

void SenderImpl::OnReceiverAckedFrames(std::vector<FrameId> acks) {
  if (acks.empty()) {
    return;
  }
  const FrameId highest = acks.back();
  if (highest > last_enqueued_frame_id_) {
    int64_t suppressed = 0;
    if (ack_log_limiter_.ShouldLog(rtcp_packet_arrival_time_, &suppressed)) {
      CK_LOG_ERROR << "Ignoring individual frame ACKs: ACKing frame " << highest
                   << " is invalid because this Sender could not have sent any frames after "
                   << last_enqueued_frame_id_ << "." << CK_SUPPRESSED_SUFFIX(suppressed);
    }
    return;
  }

  for (FrameId id : acks) {
    const FrameSlot* slot = get_slot_for(id);
    if (slot->is_active_for_frame(id)) {
      stats_dispatcher_.DispatchAckEvent(config_.stream_type, slot->frame->rtp_timestamp, id);
    }
    CancelPendingFrame(id, true);
  }
  latest_frame_seen_by_receiver_ = std::max(latest_frame_seen_by_receiver_, highest);
  DispatchCanceledFrames();
}

void SenderImpl::OnReceiverMissingPackets(std::vector<NackEntry> nacks) {
  CK_CHECK_NE(rtcp_packet_arrival_time_, SenderPacketRouter::kNever);

  const Clock::time_point too_recent = rtcp_packet_arrival_time_ - current_round_trip_time_;
  bool need_resend = false;
  for (auto it = nacks.begin(); it != nacks.end();) {
    const FrameId frame_id = it->frame_id;
    auto frame_end = std::find_if(it, nacks.end(), [&](const NackEntry& e) {
      return e.frame_id != frame_id;
    });
    FrameSlot* const slot = get_slot_for(frame_id);
    if (!IsFrameInFlight(frame_id)) {
      it = frame_end;  // not sent, or released already
      continue;
    }
    latest_frame_seen_by_receiver_ = std::max(latest_frame_seen_by_receiver_, frame_id);

    const auto flag_if_due = [&](int packet_id) {
      if (slot->last_send_times[static_cast<size_t>(packet_id)] <= too_recent) {
        slot->needs_send.Set(packet_id);
        need_resend = true;
      }
    };
    for (; it != frame_end; ++it) {
      if (it->packet_id == kWholeFramePacketId) {
        for (int packet_id = 0; packet_id < slot->num_packets(); ++packet_id) {
          flag_if_due(packet_id);
        }
      } else if (it->packet_id >= slot->num_packets()) {
        int64_t suppressed = 0;
        if (nack_log_limiter_.ShouldLog(rtcp_packet_arrival_time_, &suppressed)) {
          CK_LOG_WARN << "Ignoring NACK for packet that doesn't exist in frame " << frame_id
                      << ": " << static_cast<int>(it->packet_id)
                      << CK_SUPPRESSED_SUFFIX(suppressed);
        }
      } else {
        flag_if_due(it->packet_id);
      }
    }
  }
  if (need_resend) {
    router_.RequestRtpSend(config_.receiver_ssrc);
  }
}

bool SenderImpl::IsFrameInFlight(FrameId frame_id) const {
  return frame_id <= last_enqueued_frame_id_ && get_slot_for(frame_id)->is_active_for_frame(frame_id);
}

SenderImpl::FrameSlot* SenderImpl::get_slot_for(FrameId frame_id) {
  const int64_t index = ((frame_id.value() % kMaxUnackedFrames) + kMaxUnackedFrames) %
                        kMaxUnackedFrames;
  return &frame_slots_[static_cast<size_t>(index)];
}

const SenderImpl::FrameSlot* SenderImpl::get_slot_for(FrameId frame_id) const {
  return const_cast<SenderImpl*>(this)->get_slot_for(frame_id);
}

SenderImpl::ChosenPacket SenderImpl::FindNextFlaggedPacket() const {
  if (num_frames_in_flight_ == 0) {
    return {};
  }
  for (FrameId id = checkpoint_frame_id_ + 1; id <= last_enqueued_frame_id_; ++id) {
    const FrameSlot* slot = get_slot_for(id);
    if (!slot->is_active_for_frame(id)) {
      continue;
    }
    const int packet_id = slot->needs_send.FindFirstSet();
    if (packet_id < slot->num_packets()) {
      return ChosenPacket{const_cast<FrameSlot*>(slot), packet_id};
    }
  }
  return {};
}

SenderImpl::ChosenPacketAndWhen SenderImpl::FindKickstartPacket() const {
  if (latest_frame_seen_by_receiver_ >= last_enqueued_frame_id_) {
    return {};
  }
  const FrameSlot* slot = get_slot_for(last_enqueued_frame_id_);
  // After CancelInFlightData the newest frame is gone while the receiver has
  // not named it: there is nothing left to kick-start with.
  if (!slot->is_active_for_frame(last_enqueued_frame_id_)) {
    return {};
  }
  ChosenPacketAndWhen chosen;
  chosen.slot = const_cast<FrameSlot*>(slot);
  chosen.packet_id = slot->num_packets() - 1;
  const Clock::time_point time_last_sent =
      slot->last_send_times[static_cast<size_t>(chosen.packet_id)];
  CK_CHECK_NE(time_last_sent, SenderPacketRouter::kNever);
  const Clock::duration interval =
      std::max<Clock::duration>(microseconds(target_playout_delay_.count() * 1000 / 20),
                                2 * current_round_trip_time_);
  chosen.when = time_last_sent + interval;
  return chosen;
}

void SenderImpl::CancelPendingFrame(FrameId frame_id, bool was_acked) {
  CK_CHECK(!frame_id.is_null());
  FrameSlot* const slot = get_slot_for(frame_id);
  if (!slot->is_active_for_frame(frame_id)) {
    return;
  }
  if (was_acked) {
    router_.network_bandwidth_estimator().OnPayloadReceived(
        static_cast<int>(slot->frame->data.size()), rtcp_packet_arrival_time_,
        current_round_trip_time_);
  }
  slot->frame.reset();
  CK_CHECK_GT(num_frames_in_flight_, 0);
  --num_frames_in_flight_;
  if (observer_) {
    canceled_frames_to_report_.push_back(frame_id);
  }
}

void SenderImpl::DispatchCanceledFrames() {
  if (observer_) {
    for (FrameId id : canceled_frames_to_report_) {
      // The observer may change while it is being called.
      if (observer_) {
        observer_->OnFrameCanceled(id);
      }
    }
  }
  canceled_frames_to_report_.clear();
}

bool SenderImpl::IsRecentSenderReport(StatusReportId id) const {
  if (id == 0) {
    return false;
  }
  return std::any_of(recent_reports_.begin(), recent_reports_.end(),
                     [id](const RecentReport& r) { return r.valid && r.id == id; });
}

}  // namespace castkit::cast
