#include "core/mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace core::mdns {

std::vector<NetInterface> multicast_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<uint32_t, NetInterface> found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned idx = if_nametoindex(a->ifa_name);
    if (idx == 0) continue;
    auto& iface = found[idx];
    iface.index = idx;
    iface.name = a->ifa_name;
    iface.carrier = (a->ifa_flags & IFF_RUNNING) != 0;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      iface.has_ipv4 = true;
      sockaddr_in sin;
      std::memcpy(&sin, a->ifa_addr, sizeof sin);
      iface.addresses.push_back(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6) {
      iface.has_ipv6 = true;
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      std::fill(b.begin() + 8, b.end(), 0);
      iface.addresses.push_back(asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [idx, iface] : found) {
    std::sort(iface.addresses.begin(), iface.addresses.end());
    iface.addresses.erase(std::unique(iface.addresses.begin(), iface.addresses.end()), iface.addresses.end());
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace core::mdns
