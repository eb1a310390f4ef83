#ifndef CASTKIT_CAST_STREAMING_SENDER_H_
#define CASTKIT_CAST_STREAMING_SENDER_H_

#include <cstddef>
#include <cstdint>

#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/public/frame_id.h"
#include "castkit/cast/streaming/rtp_time.h"
#include "castkit/platform/api/time.h"

namespace castkit::cast {

enum class EnqueueFrameResult : int32_t {
  kOk = 0,                     // accepted; it will be sent
  kPayloadTooLarge = 1,        // it would need 65535 RTP packets or more
  kFrameIdSpanExceeded = 2,    // more than 120 ids after the receiver's checkpoint
  kTooMuchMediaInFlight = 3,   // more media in flight than allowed
};

// Sends one media stream of a Cast Streaming session: accepts encoded frames
// and tells its observer what became of them.
class Sender {
 public:
  class Observer {
   public:
    // The sender no longer holds the frame: acknowledged or cancelled.
    virtual void OnFrameCanceled(FrameId frame_id) = 0;
    // The receiver cannot go on decoding and needs a key frame.
    virtual void OnPictureLost() = 0;

   protected:
    virtual ~Observer() = default;
  };

  using EnqueueFrameResult = castkit::cast::EnqueueFrameResult;

  virtual ~Sender() = default;

  virtual const SessionConfig& config() const = 0;
  virtual void SetObserver(Observer* observer) = 0;
  virtual size_t GetNumberOfFramesInFlight() const = 0;
  virtual Clock::duration GetInFlightMediaDuration(RtpTime next_frame_rtp_timestamp) const = 0;
  virtual Clock::duration GetMaxInFlightMediaDuration() const = 0;
  virtual bool NeedsKeyFrame() const = 0;
  virtual FrameId GetNextFrameId() const = 0;
  virtual Clock::duration GetCurrentRoundTripTime() const = 0;
  // A refused frame leaves the sender as it was: GetNextFrameId() still
  // names the refused id.
  virtual EnqueueFrameResult EnqueueFrame(const MediaFrame& frame) = 0;
  virtual void CancelInFlightData() = 0;
  virtual void RecordStatisticsEvent(FrameId frame_id, RtpTime rtp_timestamp,
                                     Clock::time_point time) = 0;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_SENDER_H_
