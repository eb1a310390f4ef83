#include "core/mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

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
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) iface.has_ipv4 = true;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6) iface.has_ipv6 = true;
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [idx, iface] : found) out.push_back(std::move(iface));
  return out;
}

}  // namespace core::mdns
