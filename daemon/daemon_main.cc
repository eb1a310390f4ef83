#include "daemon/daemon_main.h"

// g++ 12 mistakes the coroutine frame allocator of asio's awaitables for a
// mismatched new/delete pair in the long loop below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "daemon/daemon.h"
#include "daemon/dlna_mirror.h"
#include "daemon/ipc.h"
#include "vorla-utils/pid_lock.h"
#include "vorla-utils/vorla_client.h"

namespace vorlacastd {

namespace {

constexpr const char* kTarget = "vorlacastd";

using CastNext = std::optional<core::CastDiscoveryEvent>;
using DlnaNext = std::optional<core::DlnaDiscoveryEvent>;

// The next item of either queue; nullopt inside means that queue closed.
asio::awaitable<std::variant<CastNext, DlnaNext>> next_discovery_item(
    base::Receiver<core::CastDiscoveryEvent>& cast_events, base::Receiver<core::DlnaDiscoveryEvent>& dlna_events,
    bool cast_first) {
  using namespace asio::experimental::awaitable_operators;
  if (cast_first) {
    auto r = co_await (cast_events.recv() || dlna_events.recv());
    if (r.index() == 0) co_return std::variant<CastNext, DlnaNext>(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return std::variant<CastNext, DlnaNext>(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await (dlna_events.recv() || cast_events.recv());
  if (r.index() == 0) co_return std::variant<CastNext, DlnaNext>(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return std::variant<CastNext, DlnaNext>(std::in_place_index<0>, std::move(std::get<1>(r)));
}

}  // namespace

asio::awaitable<DiscoveryClosed> discovery_main_loop(base::Receiver<core::CastDiscoveryEvent>& cast_events,
                                                     base::Receiver<core::DlnaDiscoveryEvent>& dlna_events,
                                                     BusPublisher& bus, CommandSender commands) {
  std::unordered_map<std::string, core::CastDevice> known_cast_devices;
  std::unordered_map<std::string, core::DlnaDevice> known_dlna_devices;
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    auto item = co_await next_discovery_item(cast_events, dlna_events, (coin() & 1) != 0);
    if (item.index() == 0) {
      auto& event = std::get<0>(item);
      if (!event) co_return DiscoveryClosed::Cast;
      if (auto* found = std::get_if<core::CastDiscoveryFound>(&*event)) {
        const core::CastDevice& d = found->device;
        auto known = known_cast_devices.find(d.id);
        if (known == known_cast_devices.end() || !(known->second == d)) {
          LOG_INFO(kTarget, "Cast device found", base::log::field("device", core::debug_form(d)));
          bus.device_found(d.id, d.name, d.model, DeviceProtocol::Cast);
          known_cast_devices.insert_or_assign(d.id, d.clone());
        }
        // Named first: GCC 12 destroys a non-trivial temporary of a co_await
        // full-expression twice.
        DaemonCommand command = CastDeviceFound{d.clone()};
        (void)co_await commands.send(std::move(command));
      } else {
        auto& lost = std::get<core::CastDiscoveryLost>(*event);
        LOG_INFO(kTarget, "Cast device lost", base::log::field("id", lost.id));
        known_cast_devices.erase(lost.id);
        DaemonCommand command = CastDeviceLost{lost.id};
        (void)co_await commands.send(std::move(command));
      }
    } else {
      auto& event = std::get<1>(item);
      if (!event) co_return DiscoveryClosed::Dlna;
      if (auto* found = std::get_if<core::DlnaDiscoveryFound>(&*event)) {
        const core::DlnaDevice& d = found->device;
        auto known = known_dlna_devices.find(d.url);
        if (known == known_dlna_devices.end() || !(known->second == d)) {
          LOG_INFO(kTarget, "DLNA device found", base::log::field("device", core::debug_form(d)));
          bus.device_found(d.url, d.friendly_name, kDlnaModel, DeviceProtocol::Dlna);
          known_dlna_devices.insert_or_assign(d.url, d.clone());
        }
        DaemonCommand command = DlnaDeviceFound{d.clone()};
        (void)co_await commands.send(std::move(command));
      } else {
        auto& lost = std::get<core::DlnaDiscoveryLost>(*event);
        LOG_INFO(kTarget, "DLNA device lost", base::log::field("url", lost.url));
        known_dlna_devices.erase(lost.url);
        DaemonCommand command = DlnaDeviceLost{lost.url};
        (void)co_await commands.send(std::move(command));
      }
    }
  }
}

asio::awaitable<base::Result<void>> daemon_main() {
  base::log::init();

  auto lock = vorla::PidLock::acquire("cast");
  if (!lock) {
    if (auto* running = std::get_if<vorla::PidLockError::AlreadyRunning>(&lock.error().value)) {
      LOG_ERROR(kTarget, "vorlacastd already running, exiting", base::log::field("pid", running->pid));
      std::_Exit(1);
    }
    co_return base::fail(lock.error().to_error());
  }
  // Only one instance runs from here on: what dead ones left can go.
  sweep_stale_dlna_outputs();

  vorla::VorlaClient client{"cast"};
  auto bus = std::make_shared<VorlaBusPublisher>(client);
  auto [events_tx, events_rx] = base::broadcast<OutgoingLine>(kEventBroadcastCapacity);
  auto [commands_tx, commands_rx] = base::bounded_channel<DaemonCommand>(kCommandQueueCapacity);

  auto& runtime = base::Runtime::current();
  DaemonContext context{bus, std::make_shared<BroadcastEventSink>(events_tx),
                        std::shared_ptr<MirrorStarter>(service_mirror_starter())};
  runtime.spawn(daemon_actor_run(std::move(context), std::move(commands_rx)));

  vorla::Subscription subscription = vorla::subscribe_events(
      "vorla.command.cast.**",
      [commands = commands_tx](vorla::BusEvent event) mutable { handle_bus_command(event, commands); });

  runtime.spawn(ipc_server(commands_tx, events_tx));

  auto cast_discovery = core::CastDiscovery::start();
  if (!cast_discovery) {
    subscription.stop();
    lock->release();
    co_return base::fail(cast_discovery.error());
  }
  auto dlna_discovery = core::DlnaDiscovery::start();

  LOG_INFO(kTarget, "vorlacastd started, browsing for Cast and DLNA devices");

  DiscoveryClosed closed =
      co_await discovery_main_loop(cast_discovery->events, dlna_discovery.events, *bus, commands_tx);
  if (closed == DiscoveryClosed::Cast) {
    LOG_ERROR(kTarget, "Cast discovery channel closed unexpectedly, exiting");
  } else {
    LOG_ERROR(kTarget, "DLNA discovery channel closed unexpectedly, exiting");
  }
  std::_Exit(1);
}

}  // namespace vorlacastd
