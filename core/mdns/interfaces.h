// The network interfaces mDNS runs on: every interface that is up and
// multicast-capable, read again every few seconds because a user service
// often starts before the network is up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core::mdns {

struct NetInterface {
  uint32_t index = 0;
  std::string name;
  bool has_ipv4 = false;  // an IPv4 address to send from
  bool has_ipv6 = false;  // an IPv6 address (usually link-local)
  bool operator==(const NetInterface&) const = default;
};

// Interfaces that are up and have IFF_MULTICAST, ordered by index. Empty
// when the list cannot be read.
std::vector<NetInterface> multicast_interfaces();

}  // namespace core::mdns
