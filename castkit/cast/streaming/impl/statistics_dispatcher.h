#ifndef CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DISPATCHER_H_
#define CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DISPATCHER_H_

#include <vector>

#include "castkit/cast/streaming/impl/media_frame.h"
#include "castkit/cast/streaming/impl/rtcp_common.h"
#include "castkit/cast/streaming/impl/session_config.h"
#include "castkit/cast/streaming/impl/statistics_defines.h"
#include "castkit/cast/streaming/public/environment.h"

namespace castkit::cast {

// Hands the sender's frame events and the receiver's frame logs to the
// Environment's statistics collector. The service never installs one, so
// every dispatch ends at the collector test.
class StatisticsDispatcher {
 public:
  explicit StatisticsDispatcher(Environment& environment);

  void DispatchEnqueueEvents(StreamType stream_type, const MediaFrame& frame);
  void DispatchAckEvent(StreamType stream_type, RtpTime rtp_timestamp, FrameId frame_id);
  void DispatchFrameEvent(StreamType stream_type, FrameId frame_id,
                          RtpTime rtp_timestamp, Clock::time_point time);
  void DispatchFrameLogMessages(StreamType stream_type,
                                const std::vector<FrameLogMessage>& messages);

 private:
  bool HasCollector() const;

  Environment& environment_;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_IMPL_STATISTICS_DISPATCHER_H_
