// The daemon actor: one task that owns the device lists clients see, the
// idle/casting state and the running mirroring session. Everything else
// talks to it through DaemonCommand values on its queue, handled one at a
// time in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "base/channel.h"
#include "daemon/commands.h"
#include "daemon/ipc_protocol.h"
#include "daemon/mirror.h"
#include "daemon/records.h"
#include "daemon/vorla_events.h"

namespace vorlacastd {

// Where the actor's pushed IPC events go.
class IpcEventSink {
 public:
  virtual ~IpcEventSink() = default;
  // Never blocks and never fails; nobody listening is fine.
  virtual void send(EventMessage event) = 0;
};

// Sends pushed events on the IPC event broadcast, each written out once as
// the line that every connection shares.
class BroadcastEventSink final : public IpcEventSink {
 public:
  explicit BroadcastEventSink(base::BroadcastSender<OutgoingLine> sender) : sender_(std::move(sender)) {}
  void send(EventMessage event) override { (void)sender_.send(outgoing_line(ServerMessage(std::move(event)))); }

 private:
  base::BroadcastSender<OutgoingLine> sender_;
};

// Capacity of the IPC event broadcast.
inline constexpr size_t kEventBroadcastCapacity = 64;

// How long the actor waits for one teardown step of a session.
inline constexpr std::chrono::milliseconds kTeardownStepLimit{5000};
// How long a start waits for the steps of the previous session's teardown
// that outlived their time before it gives up.
inline constexpr std::chrono::milliseconds kPreviousTeardownLimit{10000};

// The answer to a start while steps of the previous teardown still run.
inline constexpr std::string_view kPreviousSessionStillStopping =
    "the previous mirroring session is still shutting down -- try again later";

// What the actor needs from the rest of the service.
struct DaemonContext {
  std::shared_ptr<BusPublisher> bus;
  std::shared_ptr<IpcEventSink> events;
  std::shared_ptr<MirrorStarter> starter;
  std::chrono::milliseconds teardown_step_limit = kTeardownStepLimit;
  std::chrono::milliseconds previous_teardown_limit = kPreviousTeardownLimit;
};

// The actor's state, owned by the actor task alone.
struct Daemon {
  DaemonContext context;
  std::shared_ptr<MirrorSession> session;  // absent while idle
  uint64_t session_generation = 0;         // of `session`
  uint64_t last_generation = 0;
  StateInfo state = StateIdle{};
  std::unordered_map<std::string, core::CastDevice> cast_devices;  // by id
  std::unordered_map<std::string, core::DlnaDevice> dlna_devices;  // by description URL
  base::Sender<SessionEnded> session_ended;                         // copies go to each start
  // One per teardown whose steps may still run: closed once they all ended.
  std::vector<base::Receiver<bool>> teardowns_running;
};

// Every Cast receiver, then every DLNA renderer, in the maps' own order.
std::vector<DeviceInfo> device_snapshot(const Daemon& daemon);
DeviceInfo device_info(const core::CastDevice& device);
DeviceInfo device_info(const core::DlnaDevice& device);

void emit_state_changed(Daemon& daemon);
void emit_device_list_changed(Daemon& daemon);

// The actor task. Returns when every sender of `commands` is gone.
asio::awaitable<void> daemon_actor_run(DaemonContext context, CommandReceiver commands);

}  // namespace vorlacastd
