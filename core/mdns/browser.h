// An in-process mDNS querier (RFC 6762) and DNS-SD browser (RFC 6763) on
// Asio UDP sockets. It shares port 5353 with a system mDNS daemon
// (SO_REUSEADDR/SO_REUSEPORT), joins 224.0.0.251 (and ff02::fb) on every
// interface that is up and multicast-capable, follows interfaces as they come
// and go, and reports the instances of a service type as BrowseEvents.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "core/mdns/browse_state.h"

namespace core::mdns {

struct BrowserOptions {
  uint16_t port = 5353;
  bool ipv6 = true;
  // Browse queries: the first at once, then after `first_query_interval`,
  // doubling up to `max_query_interval` (RFC 6762 section 5.2).
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds max_query_interval{std::chrono::hours(1)};
  // How often the interface list is read again.
  std::chrono::milliseconds interface_check_interval{5000};
  // Granularity of expiry and follow-up questions.
  std::chrono::milliseconds tick{250};
};

class Browser {
 public:
  // Opens and binds the sockets (the IPv4 one must succeed; IPv6 is best
  // effort) and starts receiving on `io`.
  static base::Result<std::shared_ptr<Browser>> start(asio::io_context& io, BrowserOptions options = {});

  // Starts browsing a service type such as "_googlecast._tcp.local." and
  // returns its event stream. One browse per browser.
  base::Result<base::Receiver<BrowseEvent>> browse(std::string service_type);

  // Closes the sockets and ends the event stream. Also done by the destructor,
  // which must run while `io` is still alive.
  void stop();
  ~Browser();

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace core::mdns
