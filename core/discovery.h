// Cast receiver discovery: an mDNS browse for "_googlecast._tcp.local." whose
// resolved instances become CastDevice records, handed to the daemon's main
// loop on an unbounded queue.
//
//   auto discovery = core::CastDiscovery::start();   // on the current base::Runtime
//   if (!discovery) return fail(discovery.error());
//   std::optional<core::CastDiscoveryEvent> ev = co_await discovery->events.recv();
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/devices.h"
#include "core/mdns/browse_state.h"
#include "core/mdns/browser.h"

namespace core {

inline constexpr const char* kCastServiceType = "_googlecast._tcp.local.";

struct CastDiscoveryFound {
  CastDevice device;
  bool operator==(const CastDiscoveryFound&) const = default;
};
struct CastDiscoveryLost {
  std::string id;
  bool operator==(const CastDiscoveryLost&) const = default;
};

// CastDiscoveryEvent::Found{device} or CastDiscoveryEvent::Lost{id}.
struct CastDiscoveryEvent : std::variant<CastDiscoveryFound, CastDiscoveryLost> {
  using Found = CastDiscoveryFound;
  using Lost = CastDiscoveryLost;
  using variant::variant;
};

struct CastDiscoveryOptions {
  mdns::BrowserOptions browser;
};

// The running browser and the receiving end of its event queue. Dropping it
// stops the browser, which ends the consumer thread; drop it before the
// runtime whose io_context it runs on.
struct CastDiscovery {
  std::shared_ptr<mdns::Browser> browser;
  base::Receiver<CastDiscoveryEvent> events;

  // Starts on the process's current runtime with the standard settings.
  // Errors: "failed to start mDNS daemon", "failed to browse _googlecast._tcp.local.".
  static base::Result<CastDiscovery> start();
  static base::Result<CastDiscovery> start(asio::io_context& io, const CastDiscoveryOptions& options);
};

// What the consumer thread keeps: the addresses reported per instance over
// the last five minutes and the device id last announced per instance. It
// turns browse events into discovery events; time is passed in.
class CastDeviceTracker {
 public:
  struct Limits {
    std::chrono::seconds max_age{300};
    size_t max_fullnames = 1024;
  };

  CastDeviceTracker() = default;
  explicit CastDeviceTracker(Limits limits) : limits_(limits) {}

  std::optional<CastDiscoveryEvent> on_resolved(const mdns::ServiceResolved& service, mdns::TimePoint now);
  std::optional<CastDiscoveryEvent> on_removed(const mdns::ServiceRemoved& service);

  size_t fullname_count() const { return book_.size(); }

 private:
  struct Remembered {
    mdns::ScopedAddress address;
    mdns::TimePoint seen;
  };
  Limits limits_;
  std::map<std::string, std::vector<Remembered>> book_;  // by fullname
  std::map<std::string, std::string> ids_;               // fullname -> device id
};

// Body of the consumer thread: handles browse events until the stream ends
// or the queue's receiver is gone.
void cast_browse_loop(base::Receiver<mdns::BrowseEvent> browse_events, base::Sender<CastDiscoveryEvent> tx);

}  // namespace core
