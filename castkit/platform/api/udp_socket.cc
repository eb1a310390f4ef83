#include "castkit/platform/api/udp_socket.h"

namespace castkit {

void UdpSocket::Client::OnBound(UdpSocket* /* socket */) {}

UdpSocket::Client::~Client() = default;

UdpSocket::~UdpSocket() = default;

void UdpSocket::SendMessages(std::span<const ByteView> datagrams, const IPEndpoint& dest) {
  for (const ByteView& datagram : datagrams) {
    SendMessage(datagram, dest);
  }
}

}  // namespace castkit
