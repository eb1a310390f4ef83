// The network interfaces mDNS runs on: every interface that is up and
// multicast-capable, read again every few seconds because a user service
// often starts before the network is up. An interface whose addresses or
// carrier changed may now be on another network, so the browser treats such
// a change like a new interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace core::mdns {

struct NetInterface {
  uint32_t index = 0;
  std::string name;
  bool has_ipv4 = false;  // an IPv4 address to send from
  bool has_ipv6 = false;  // an IPv6 address (usually link-local)
  bool carrier = false;   // IFF_RUNNING: the link is up
  // Sorted, without scope ids. IPv6 addresses are cut to their /64 prefix:
  // temporary addresses come and go within a prefix every day, while a new
  // prefix means a new network.
  std::vector<asio::ip::address> addresses;
  bool operator==(const NetInterface&) const = default;

  // Same interface, but on what may be another network now.
  bool changed_from(const NetInterface& before) const {
    return carrier != before.carrier || addresses != before.addresses;
  }
};

// Interfaces that are up and have IFF_MULTICAST, ordered by index. Empty
// when the list cannot be read.
std::vector<NetInterface> multicast_interfaces();

}  // namespace core::mdns
