// DLNA renderer discovery: one task that searches with SSDP for AVTransport
// services, fetches each answering device's description, announces a renderer
// the first time it is seen and announces it lost after two searches in a row
// without it.
//
// Anyone on the LAN can answer a search, so a search reads every answer as it
// comes and counts only distinct, well-formed description URLs, a few per
// answering address; it fetches a description only from the address that
// answered, never fetches the URL of a renderer it knows again, and runs the
// fetches side by side under the search's deadline, so a server that trickles
// or never answers cannot use up the time the others need.
//
//   core::DlnaDiscovery dlna = core::DlnaDiscovery::start();   // current base::Runtime
//   std::optional<core::DlnaDiscoveryEvent> ev = co_await dlna.events.recv();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.h"
#include "base/runtime.h"
#include "core/devices.h"
#include "core/dlna/ssdp.h"

namespace core {

struct DlnaDiscoveryFound {
  DlnaDevice device;
  bool operator==(const DlnaDiscoveryFound&) const = default;
};
struct DlnaDiscoveryLost {
  std::string url;
  bool operator==(const DlnaDiscoveryLost&) const = default;
};

// DlnaDiscoveryEvent::Found{device} or DlnaDiscoveryEvent::Lost{url}.
struct DlnaDiscoveryEvent : std::variant<DlnaDiscoveryFound, DlnaDiscoveryLost> {
  using Found = DlnaDiscoveryFound;
  using Lost = DlnaDiscoveryLost;
  using variant::variant;
};

struct DlnaDiscoveryOptions {
  asio::ip::udp::endpoint destination{asio::ip::make_address_v4("239.255.255.250"), 1900};
  unsigned mx = 3;
  int multicast_ttl = 2;
  // A search listens until no well-formed answer has come for `answer_wait`
  // (counted from the request and again after each such answer and each
  // handled description), and ends when it no longer listens and every fetch
  // has ended, or after `max_search` in any case (fetches still running then
  // count as failed; each fetch is limited to the time left).
  std::chrono::milliseconds answer_wait{3000};
  std::chrono::milliseconds max_search{10000};
  // Distinct description URLs taken per search, and per answering address.
  size_t max_locations = 64;
  size_t max_locations_per_source = 4;
  // Pause between the end of one search and the next request.
  std::chrono::milliseconds pause{30000};
  dlna::FetchLimits fetch;
};

// The running task and the receiving end of its queue. Dropping it does not
// stop the task; `task.abort()` does.
struct DlnaDiscovery {
  base::TaskHandle task;
  base::Receiver<DlnaDiscoveryEvent> events;

  static DlnaDiscovery start();
  static DlnaDiscovery start(base::Runtime& runtime, DlnaDiscoveryOptions options);
};

// Bookkeeping of the discovery task: the renderers announced and not yet
// lost with their miss counts and the address each answered from, and the
// URLs seen in the current search.
class DlnaRendererTracker {
 public:
  void begin_search();
  // A resolved device of the current search, fetched from `source`; Found
  // when its URL is new.
  std::optional<DlnaDiscoveryEvent> on_device(DlnaDevice device, const asio::ip::address& source = {});
  // An answer naming the URL of a known renderer: true when it is known (it
  // is then never fetched again); it counts as seen when the answer came
  // from the address the renderer was found at.
  bool on_known_answer(const std::string& url, const asio::ip::address& source);
  // Ends the search; Lost for every renderer now missed twice in a row.
  std::vector<DlnaDiscoveryEvent> end_search();

  size_t known_count() const { return known_.size(); }

 private:
  struct Known {
    DlnaDevice device;
    asio::ip::address source;
    uint32_t misses = 0;
  };
  std::unordered_map<std::string, Known> known_;
  std::unordered_set<std::string> seen_;
};

// Body of the discovery task; runs until a Found cannot be delivered.
asio::awaitable<void> dlna_discovery_loop(base::Sender<DlnaDiscoveryEvent> tx, DlnaDiscoveryOptions options = {});

}  // namespace core
