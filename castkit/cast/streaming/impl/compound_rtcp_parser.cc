#include "castkit/cast/streaming/impl/compound_rtcp_parser.h"

#include <algorithm>
#include <utility>

#include "castkit/cast/streaming/impl/packet_util.h"
#include "castkit/util/logging.h"

namespace castkit::cast {
namespace {

// The newest id not after |reference| whose low 8 bits are |low_byte|.
FrameId ExpandFrameId(uint8_t low_byte, FrameId reference) {
  const int64_t ref = reference.value();
  int64_t expanded = (ref & ~int64_t{0xFF}) | low_byte;
  if (expanded > ref) {
    expanded -= 256;
  }
  return FrameId(expanded);
}

// The one value with the low 32 bits |lower| within [r - 2^31, r + 2^31 - 1].
// Computed with wrap-around so that a receiver walking the reference far away
// cannot overflow it.
int64_t ExpandRtpTimestamp(uint32_t lower, int64_t reference) {
  const uint64_t upper_bound =
      static_cast<uint64_t>(reference) + uint64_t{0x7FFFFFFF};
  uint64_t result = (upper_bound & ~uint64_t{0xFFFFFFFF}) | lower;
  if (static_cast<int64_t>(result - upper_bound) > 0) {
    result -= uint64_t{1} << 32;
  }
  return static_cast<int64_t>(result);
}

}  // namespace

struct CompoundRtcpParser::Collected {
  std::optional<Clock::time_point> receiver_reference_time;
  std::optional<RtcpReportBlock> report_block;
  std::vector<FrameLogMessage> frame_log_messages;
  FrameId checkpoint_frame_id;  // null until a feedback packet is seen
  std::chrono::milliseconds target_playout_delay{0};
  std::vector<FrameId> received_frames;
  std::vector<NackEntry> packet_nacks;
  bool picture_loss_indicator = false;
};

CompoundRtcpParser::CompoundRtcpParser(const RtcpSession& session, Client& client)
    : session_(session), client_(client) {}

CompoundRtcpParser::~CompoundRtcpParser() = default;

bool CompoundRtcpParser::Parse(std::span<const uint8_t> buffer,
                               FrameId max_feedback_frame_id) {
  Collected collected;

  while (!buffer.empty()) {
    const std::optional<RtcpCommonHeader> header = RtcpCommonHeader::Parse(buffer);
    if (!header) {
      return false;
    }
    buffer = buffer.subspan(kRtcpCommonHeaderSize);
    if (static_cast<int32_t>(buffer.size()) < header->payload_size) {
      return false;
    }
    const std::span<const uint8_t> payload =
        buffer.first(static_cast<size_t>(header->payload_size));
    buffer = buffer.subspan(static_cast<size_t>(header->payload_size));

    switch (header->packet_type) {
      case RtcpPacketType::kReceiverReport:
        if (!ParseReceiverReport(payload, header->with.report_count, &collected)) {
          return false;
        }
        break;
      case RtcpPacketType::kApplicationDefined:
        if (!ParseApplicationDefined(header->with.subtype, payload, &collected)) {
          return false;
        }
        break;
      case RtcpPacketType::kPayloadSpecific:
        switch (header->with.subtype) {
          case RtcpSubtype::kPictureLossIndicator:
            if (!ParsePictureLossIndicator(payload, &collected)) {
              return false;
            }
            break;
          case RtcpSubtype::kFeedback:
            if (!ParseFeedback(payload, max_feedback_frame_id, &collected)) {
              return false;
            }
            break;
          default:
            break;
        }
        break;
      case RtcpPacketType::kExtendedReports:
        if (!ParseExtendedReports(payload, &collected)) {
          return false;
        }
        break;
      default:
        break;  // sender reports and source descriptions are skipped
    }
  }

  if (collected.receiver_reference_time) {
    const Clock::time_point t = *collected.receiver_reference_time;
    // An older time is stale, unless it is so much older that the receiver's
    // clock must have been stepped back: then it becomes the newest time.
    if (t < latest_reference_time_ &&
        latest_reference_time_ - t <= kReceiverClockStepThreshold) {
      return true;
    }
    latest_reference_time_ = t;
    client_.OnReceiverReferenceTime(t);
  }
  if (collected.report_block) {
    client_.OnReceiverReport(*collected.report_block);
  }
  if (!collected.frame_log_messages.empty()) {
    client_.OnReceiverFrameLogs(std::move(collected.frame_log_messages));
  }
  if (!collected.checkpoint_frame_id.is_null()) {
    client_.OnReceiverCheckpoint(collected.checkpoint_frame_id,
                                 collected.target_playout_delay);
  }
  if (!collected.received_frames.empty()) {
    client_.OnReceiverAckedFrames(std::move(collected.received_frames));
  }
  if (!collected.packet_nacks.empty()) {
    CanonicalizeNackEntries(&collected.packet_nacks);
    client_.OnReceiverMissingPackets(std::move(collected.packet_nacks));
  }
  if (collected.picture_loss_indicator) {
    client_.OnReceiverPictureLoss();
  }
  return true;
}

bool CompoundRtcpParser::ParseReceiverReport(std::span<const uint8_t> in,
                                             int report_count,
                                             Collected* out) {
  if (in.size() < sizeof(uint32_t)) {
    return false;
  }
  if (ReadBigEndianField<uint32_t>(&in) != session_.receiver_ssrc()) {
    return true;
  }
  out->report_block =
      RtcpReportBlock::ParseOne(in, report_count, session_.sender_ssrc());
  return true;
}

bool CompoundRtcpParser::ParseApplicationDefined(RtcpSubtype subtype,
                                                 std::span<const uint8_t> in,
                                                 Collected* out) {
  if (in.size() < 8) {
    return false;
  }
  if (ReadBigEndianField<uint32_t>(&in) != session_.receiver_ssrc()) {
    return true;
  }
  const uint32_t name = ReadBigEndianField<uint32_t>(&in);
  switch (name) {
    case kRtcpCastIdentifierWord:
      if (subtype == RtcpSubtype::kReceiverLog) {
        return ParseFrameLogMessages(in, &out->frame_log_messages);
      }
      return true;
    case kRtcpTimeIdentifierWord:
      return true;
    default:
      return false;
  }
}

bool CompoundRtcpParser::ParseFrameLogMessages(
    std::span<const uint8_t> in,
    std::vector<FrameLogMessage>* messages) {
  while (!in.empty()) {
    if (in.size() < static_cast<size_t>(kRtcpReceiverFrameLogHeaderSize)) {
      messages->clear();
      return false;
    }
    const uint32_t truncated_rtp_timestamp = ReadBigEndianField<uint32_t>(&in);
    const int64_t rtp_timestamp =
        ExpandRtpTimestamp(truncated_rtp_timestamp, log_rtp_timestamp_reference_);
    const uint32_t count_and_base = ReadBigEndianField<uint32_t>(&in);
    const int num_events = static_cast<int>(count_and_base >> 24) + 1;
    const int64_t base_time_ms = count_and_base & 0xFFFFFF;

    FrameLogMessage message;
    message.rtp_timestamp = RtpTime(rtp_timestamp);
    message.events.reserve(static_cast<size_t>(num_events));
    for (int i = 0; i < num_events; ++i) {
      if (in.size() < static_cast<size_t>(kRtcpReceiverFrameLogEventSize)) {
        messages->clear();
        return false;
      }
      const uint16_t first_field = ReadBigEndianField<uint16_t>(&in);
      const uint16_t code_and_offset = ReadBigEndianField<uint16_t>(&in);
      const StatisticsEvent::Type type =
          ToStatisticsEventType(code_and_offset >> 12);
      if (type == StatisticsEvent::Type::kUnknown) {
        continue;
      }
      FrameLogEvent event;
      event.type = type;
      event.timestamp =
          session_.start_time() +
          std::chrono::milliseconds(base_time_ms + (code_and_offset & 0xFFF));
      if (type == StatisticsEvent::Type::kPacketReceived) {
        event.delay = Clock::duration(0);
        event.packet_id = first_field;
      } else {
        event.delay = std::chrono::milliseconds(static_cast<int16_t>(first_field));
        event.packet_id = 0;
      }
      message.events.push_back(event);
    }
    log_rtp_timestamp_reference_ = rtp_timestamp;
    messages->push_back(std::move(message));
  }
  return true;
}

bool CompoundRtcpParser::ParsePictureLossIndicator(std::span<const uint8_t> in,
                                                   Collected* out) {
  if (in.size() < 8) {
    return false;
  }
  const Ssrc sender = ReadBigEndianField<uint32_t>(&in);
  const Ssrc media_source = ReadBigEndianField<uint32_t>(&in);
  if (sender == session_.receiver_ssrc() && media_source == session_.sender_ssrc()) {
    out->picture_loss_indicator = true;
  }
  return true;
}

bool CompoundRtcpParser::ParseFeedback(std::span<const uint8_t> in,
                                       FrameId max_feedback_frame_id,
                                       Collected* out) {
  CK_CHECK(!max_feedback_frame_id.is_null());

  if (static_cast<int32_t>(in.size()) < kRtcpFeedbackHeaderSize) {
    return false;
  }
  const Ssrc sender = ReadBigEndianField<uint32_t>(&in);
  const Ssrc media_source = ReadBigEndianField<uint32_t>(&in);
  if (sender != session_.receiver_ssrc() || media_source != session_.sender_ssrc()) {
    return true;
  }
  if (ReadBigEndianField<uint32_t>(&in) != kRtcpCastIdentifierWord) {
    return false;
  }

  const FrameId checkpoint =
      ExpandFrameId(ReadBigEndianField<uint8_t>(&in), max_feedback_frame_id);
  const int num_loss_fields = ReadBigEndianField<uint8_t>(&in);
  const std::chrono::milliseconds playout_delay(ReadBigEndianField<uint16_t>(&in));

  if (!out->checkpoint_frame_id.is_null() && checkpoint < out->checkpoint_frame_id) {
    return true;  // older than feedback seen earlier in this datagram
  }
  out->checkpoint_frame_id = checkpoint;
  out->target_playout_delay = playout_delay;
  out->received_frames.clear();
  out->packet_nacks.clear();

  if (static_cast<size_t>(kRtcpFeedbackLossFieldSize) * num_loss_fields > in.size()) {
    return false;
  }
  const FrameId loss_reference = checkpoint + 256;
  for (int i = 0; i < num_loss_fields; ++i) {
    const FrameId frame_id =
        ExpandFrameId(ReadBigEndianField<uint8_t>(&in), loss_reference);
    const uint16_t packet_id = ReadBigEndianField<uint16_t>(&in);
    const uint8_t mask = ReadBigEndianField<uint8_t>(&in);
    if (!client_.IsFrameInFlight(frame_id)) {
      continue;
    }
    out->packet_nacks.push_back(NackEntry{frame_id, packet_id});
    if (packet_id != kWholeFramePacketId) {
      for (int bit = 0; bit < 8; ++bit) {
        if (mask & (1 << bit)) {
          out->packet_nacks.push_back(NackEntry{
              frame_id, static_cast<uint16_t>(packet_id + 1 + bit)});
        }
      }
    }
  }

  if (in.size() >= static_cast<size_t>(kRtcpFeedbackAckHeaderSize) &&
      ReadBigEndian<uint32_t>(in.data()) == kRtcpCst2IdentifierWord) {
    const size_t num_ack_bytes = in[5];
    in = in.subspan(kRtcpFeedbackAckHeaderSize);
    if (num_ack_bytes > in.size()) {
      return false;
    }
    for (size_t k = 0; k < num_ack_bytes; ++k) {
      const uint8_t bits = in[k];
      for (int j = 0; j < 8; ++j) {
        if (bits & (1 << j)) {
          out->received_frames.push_back(checkpoint + 2 + 8 * static_cast<int64_t>(k) + j);
        }
      }
    }
  }
  return true;
}

bool CompoundRtcpParser::ParseExtendedReports(std::span<const uint8_t> in,
                                              Collected* out) {
  if (in.size() < sizeof(uint32_t)) {
    return false;
  }
  if (ReadBigEndianField<uint32_t>(&in) != session_.receiver_ssrc()) {
    return true;
  }
  while (in.size() >= 4) {
    const uint8_t block_type = ReadBigEndianField<uint8_t>(&in);
    in = in.subspan(1);  // reserved
    const size_t block_words = ReadBigEndianField<uint16_t>(&in);
    const size_t block_size = block_words * 4;
    if (in.size() < block_size) {
      return false;
    }
    if (block_type == kRtcpReceiverReferenceTimeReportBlockType) {
      if (block_words != kRtcpReceiverReferenceTimeReportBlockWords) {
        return false;
      }
      const NtpTimestamp ntp = ReadBigEndian<uint64_t>(in.data());
      out->receiver_reference_time = session_.ntp_converter().ToLocalTime(ntp);
    }
    in = in.subspan(block_size);
  }
  return in.empty();
}

void CanonicalizeNackEntries(std::vector<NackEntry>* nacks) {
  std::sort(nacks->begin(), nacks->end(),
            [](const NackEntry& a, const NackEntry& b) {
              if (a.frame_id != b.frame_id) {
                return a.frame_id < b.frame_id;
              }
              return static_cast<uint16_t>(a.packet_id + 1) <
                     static_cast<uint16_t>(b.packet_id + 1);
            });
  std::vector<NackEntry>::iterator kept = nacks->begin();
  for (auto it = nacks->begin(); it != nacks->end(); ++it) {
    if (it == nacks->begin()) {
      kept = it;
      continue;
    }
    const bool same_frame = it->frame_id == kept->frame_id;
    if (!same_frame ||
        (kept->packet_id != kWholeFramePacketId && kept->packet_id != it->packet_id)) {
      ++kept;
      *kept = *it;
    }
  }
  if (!nacks->empty()) {
    nacks->erase(kept + 1, nacks->end());
  }
}

}  // namespace castkit::cast
