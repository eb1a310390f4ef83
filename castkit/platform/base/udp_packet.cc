#include "castkit/platform/base/udp_packet.h"

#include <cassert>

namespace castkit {

UdpPacket::UdpPacket() = default;

UdpPacket::UdpPacket(size_t size, uint8_t fill) : std::vector<uint8_t>() {
  assert(size <= kUdpMaxPacketSize);
  assign(size, fill);
}

}  // namespace castkit
