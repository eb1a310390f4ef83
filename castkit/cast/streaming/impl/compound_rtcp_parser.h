#ifndef CASTKIT_CAST_STREAMING_IMPL_COMPOUND_RTCP_PARSER_H_
#define CASTKIT_CAST_STREAMING_IMPL_COMPOUND_RTCP_PARSER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/rtcp_session.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

// Reads one datagram of (compound) RTCP from the receiver. The whole datagram
// is checked first; only a well-formed, not stale one is handed to the client,
// in a fixed order: reference time, report block, frame logs, checkpoint,
// acknowledged frames, missing packets, picture loss.
class CompoundRtcpParser {
 public:
  class Client {
   public:
    virtual void OnReceiverReferenceTime(Clock::time_point /*reference_time*/) {}
    virtual void OnReceiverReport(const RtcpReportBlock& /*receiver_report*/) {}
    virtual void OnReceiverFrameLogs(std::vector<FrameLogMessage> /*messages*/) {}
    virtual void OnReceiverPictureLoss() {}
    virtual void OnReceiverCheckpoint(FrameId /*frame_id*/,
                                      std::chrono::milliseconds /*playout_delay*/) {}
    // Ascending, never empty.
    virtual void OnReceiverAckedFrames(std::vector<FrameId> /*acks*/) {}
    // In canonical order, never empty.
    virtual void OnReceiverMissingPackets(std::vector<NackEntry> /*nacks*/) {}

    // Whether the sender still holds |frame_id|. A loss field about any other
    // frame could change nothing, so it is not expanded into NACK entries:
    // a receiver cannot make each datagram cost more than the frames in
    // flight are worth.
    virtual bool IsFrameInFlight(FrameId /*frame_id*/) const { return true; }

   protected:
    virtual ~Client() = default;
  };

  // A receiver reference time more than this much older than the newest one
  // means the receiver's clock was stepped back, not a late datagram.
  static constexpr Clock::duration kReceiverClockStepThreshold =
      std::chrono::seconds(10);

  CompoundRtcpParser(const RtcpSession& session, Client& client);
  CompoundRtcpParser(const CompoundRtcpParser&) = delete;
  CompoundRtcpParser& operator=(const CompoundRtcpParser&) = delete;
  ~CompoundRtcpParser();

  // Returns false for a malformed datagram (nothing is dispatched); true
  // otherwise, also for a stale one that dispatched nothing.
  // |max_feedback_frame_id| is the newest frame id the sender could have sent.
  bool Parse(std::span<const uint8_t> datagram, FrameId max_feedback_frame_id);

 private:
  struct Collected;

  bool ParseReceiverReport(std::span<const uint8_t> in, int report_count,
                           Collected* out);
  bool ParseApplicationDefined(RtcpSubtype subtype, std::span<const uint8_t> in,
                               Collected* out);
  bool ParseFrameLogMessages(std::span<const uint8_t> in,
                             std::vector<FrameLogMessage>* messages);
  bool ParsePictureLossIndicator(std::span<const uint8_t> in, Collected* out);
  bool ParseFeedback(std::span<const uint8_t> in, FrameId max_feedback_frame_id,
                     Collected* out);
  bool ParseExtendedReports(std::span<const uint8_t> in, Collected* out);

  const RtcpSession& session_;
  Client& client_;
  Clock::time_point latest_reference_time_ = Clock::time_point::min();
  int64_t log_rtp_timestamp_reference_ = 0;
};

// Sorts by frame, whole-frame entries first within a frame, and drops
// duplicates and entries covered by a whole-frame entry.
void CanonicalizeNackEntries(std::vector<NackEntry>* nacks);

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_COMPOUND_RTCP_PARSER_H_
