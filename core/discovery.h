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
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/devices.h"
#include "core/mdns/browse_state.h"
#include "core/mdns/browser.h"
#include "core/peer_log.h"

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
// the last five minutes and the device last announced per instance. It turns
// browse events into discovery events; time is passed in.
//
// One id may be announced by several instances; downstream it is one device.
// When an instance stops carrying an id (it went away, or it now announces
// another id), the id is Lost only when no other instance still carries it;
// otherwise the device of the instance that announced it most recently is
// Found again, so the device downstream never points at a vanished instance.
// The number of distinct ids is capped: a peer that keeps inventing ids
// cannot grow the device list.
class CastDeviceTracker {
 public:
  struct Limits {
    std::chrono::seconds max_age{300};
    size_t max_fullnames = 1024;  // instances in the address book
    size_t max_ids = 256;         // distinct device ids announced at once
    size_t max_instances = 4096;  // instances announcing a device
  };

  CastDeviceTracker() = default;
  explicit CastDeviceTracker(Limits limits) : limits_(limits) {}

  // The events to send for one browse event, in order (none, one, or a Lost
  // or repeated Found of an id the instance gave up, then its new Found).
  std::vector<CastDiscoveryEvent> on_resolved(const mdns::ServiceResolved& service, mdns::TimePoint now);
  std::vector<CastDiscoveryEvent> on_removed(const mdns::ServiceRemoved& service);

  size_t fullname_count() const { return book_.size(); }
  size_t id_count() const { return holders_.size(); }

 private:
  struct Remembered {
    mdns::ScopedAddress address;
    mdns::TimePoint seen;
  };
  struct Announced {
    CastDevice device;
    uint64_t order = 0;  // when it was announced, to find the most recent one
  };
  // The instance gives its id up: Lost, or the id's most recent other device.
  void release(const std::string& fullname, std::vector<CastDiscoveryEvent>& out);

  Limits limits_;
  std::map<std::string, std::vector<Remembered>> book_;  // by fullname
  std::map<std::string, Announced> announced_;           // by fullname
  std::map<std::string, std::set<std::string>> holders_;  // id -> fullnames announcing it
  uint64_t next_order_ = 0;
  PeerLogLimit missing_id_log_;
  PeerLogLimit no_address_log_;
  PeerLogLimit too_many_log_;
};

// Body of the consumer thread: handles browse events until the stream ends
// or the queue's receiver is gone.
void cast_browse_loop(base::Receiver<mdns::BrowseEvent> browse_events, base::Sender<CastDiscoveryEvent> tx);

}  // namespace core
