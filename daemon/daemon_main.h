// Start-up of the service and the discovery main loop of its main thread.
#pragma once

#include <asio.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/discovery.h"
#include "core/dlna/discovery.h"
#include "daemon/commands.h"
#include "daemon/vorla_events.h"

namespace vorlacastd {

// Which discovery queue closed, ending the main loop.
enum class DiscoveryClosed { Cast, Dlna };

// Takes the events of both discoveries, whichever comes first (a random pick
// when both are ready), logs and publishes new or changed devices and
// forwards every event to the actor. Returns when either queue closes.
asio::awaitable<DiscoveryClosed> discovery_main_loop(base::Receiver<core::CastDiscoveryEvent>& cast_events,
                                                     base::Receiver<core::DlnaDiscoveryEvent>& dlna_events,
                                                     BusPublisher& bus, CommandSender commands);

// Starts every part of the service in order, then runs the discovery main
// loop for the rest of the process's life. Returns only when start-up fails;
// exits the process when another instance runs or a discovery queue closes.
asio::awaitable<base::Result<void>> daemon_main();

}  // namespace vorlacastd
