// The bytes that the peer of a TCP socket has sent so far, by the kernel's
// count (TCP_INFO), whatever the reader has taken of them: a change tells
// that the peer sent something since the last look, even when a library
// reads the socket.
#pragma once

#include <cstdint>
#include <optional>

namespace core {

// nullopt when the socket's TCP_INFO cannot be read or lacks the count.
std::optional<uint64_t> tcp_bytes_received(int fd);

}  // namespace core
