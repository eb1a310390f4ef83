#include "castkit/cast/streaming/impl/statistics_dispatcher.h"

#include "castkit/util/logging.h"

namespace castkit::cast {

StatisticsEventMediaType ToMediaType(StreamType type) {
  switch (type) {
    case StreamType::kUnknown:
      return StatisticsEventMediaType::kUnknown;
    case StreamType::kAudio:
      return StatisticsEventMediaType::kAudio;
    case StreamType::kVideo:
      return StatisticsEventMediaType::kVideo;
  }
  NOTREACHED();
  return StatisticsEventMediaType::kUnknown;
}

StatisticsDispatcher::StatisticsDispatcher(Environment& environment)
    : environment_(environment) {}

bool StatisticsDispatcher::HasCollector() const {
  return environment_.statistics_collector() != nullptr;
}

// The collector pointer is null for the whole life of every Environment of
// this service (nothing can set it), so each dispatch stops at the test.
void StatisticsDispatcher::DispatchEnqueueEvents(StreamType stream_type,
                                                 const MediaFrame& /*frame*/) {
  if (!HasCollector()) {
    return;
  }
  ToMediaType(stream_type);
}

void StatisticsDispatcher::DispatchAckEvent(StreamType stream_type,
                                            RtpTime /*rtp_timestamp*/,
                                            FrameId /*frame_id*/) {
  if (!HasCollector()) {
    return;
  }
  ToMediaType(stream_type);
}

void StatisticsDispatcher::DispatchFrameEvent(StreamType stream_type,
                                              FrameId /*frame_id*/,
                                              RtpTime /*rtp_timestamp*/,
                                              Clock::time_point /*time*/) {
  if (!HasCollector()) {
    return;
  }
  ToMediaType(stream_type);
}

void StatisticsDispatcher::DispatchFrameLogMessages(
    StreamType stream_type,
    const std::vector<FrameLogMessage>& /*messages*/) {
  if (!HasCollector()) {
    return;
  }
  ToMediaType(stream_type);
}

}  // namespace castkit::cast
