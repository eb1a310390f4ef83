// The messages of the daemon actor's queue. Commands that expect an answer
// carry a one-shot reply channel; an answer whose receiver has gone is
// dropped without effect.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/channel.h"
#include "core/devices.h"
#include "daemon/mirror.h"
#include "daemon/records.h"

namespace vorlacastd {

// Capacity of the actor's command queue.
inline constexpr size_t kCommandQueueCapacity = 32;

// Success, or the text a client sees.
using CommandResult = tl::expected<void, std::string>;

struct ListDevices {
  base::OneshotSender<std::vector<DeviceInfo>> reply;
};
struct GetState {
  base::OneshotSender<StateInfo> reply;
};
struct StartCast {
  std::string device_id;
  base::OneshotSender<CommandResult> reply;
};
struct StopCast {
  base::OneshotSender<CommandResult> reply;
};
struct CastDeviceFound {
  core::CastDevice device;
};
struct CastDeviceLost {
  std::string id;
};
struct DlnaDeviceFound {
  core::DlnaDevice device;
};
struct DlnaDeviceLost {
  std::string url;
};

using DaemonCommand = std::variant<ListDevices, GetState, StartCast, StopCast, CastDeviceFound, CastDeviceLost,
                                   DlnaDeviceFound, DlnaDeviceLost, SessionEnded>;

using CommandSender = base::Sender<DaemonCommand>;
using CommandReceiver = base::Receiver<DaemonCommand>;

}  // namespace vorlacastd
