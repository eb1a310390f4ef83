// One received datagram: its bytes (the packet is a byte vector), its source,
// the address it arrived on (all zero unless the socket reports it) and when
// it was read.
#ifndef CASTKIT_PLATFORM_BASE_UDP_PACKET_H_
#define CASTKIT_PLATFORM_BASE_UDP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "castkit/platform/api/time.h"
#include "castkit/platform/base/ip_address.h"

namespace castkit {

// The largest datagram, and the receive buffer when the size is unknown.
inline constexpr size_t kUdpMaxPacketSize = 1 << 16;

class UdpPacket : public std::vector<uint8_t> {
 public:
  UdpPacket();
  // `size` bytes of `fill`; a size above kUdpMaxPacketSize is a broken
  // contract (assertion).
  explicit UdpPacket(size_t size, uint8_t fill = 0);
  template <typename Iter>
  UdpPacket(Iter begin, Iter end) : std::vector<uint8_t>(begin, end) {}

  UdpPacket(UdpPacket&&) noexcept = default;
  UdpPacket& operator=(UdpPacket&&) noexcept = default;
  UdpPacket(const UdpPacket&) = delete;
  UdpPacket& operator=(const UdpPacket&) = delete;

  const IPEndpoint& source() const { return source_; }
  void set_source(const IPEndpoint& endpoint) { source_ = endpoint; }
  const IPEndpoint& destination() const { return destination_; }
  void set_destination(const IPEndpoint& endpoint) { destination_ = endpoint; }
  // When the socket read the datagram on the networking thread (the
  // monotonic clock's epoch when no socket stamped it).
  Clock::time_point arrival_time() const { return arrival_time_; }
  void set_arrival_time(Clock::time_point when) { arrival_time_ = when; }

 private:
  IPEndpoint source_;
  IPEndpoint destination_;
  Clock::time_point arrival_time_{};
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_BASE_UDP_PACKET_H_
