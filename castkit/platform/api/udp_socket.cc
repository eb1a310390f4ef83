#include "castkit/platform/api/udp_socket.h"

namespace castkit {

void UdpSocket::Client::OnBound(UdpSocket* /* socket */) {}

UdpSocket::Client::~Client() = default;

UdpSocket::~UdpSocket() = default;

}  // namespace castkit
