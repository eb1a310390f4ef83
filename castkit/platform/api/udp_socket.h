// UdpSocket: one datagram socket of the streaming side.
//
// All operations run on the task-runner thread; results and received
// datagrams reach the UdpSocket::Client there too. A failed operation reports
// through the client and never throws.
#ifndef CASTKIT_PLATFORM_API_UDP_SOCKET_H_
#define CASTKIT_PLATFORM_API_UDP_SOCKET_H_

#include <cstdint>
#include <memory>
#include <span>

#include "castkit/platform/base/error.h"
#include "castkit/platform/base/ip_address.h"
#include "castkit/platform/base/udp_packet.h"

namespace castkit {

class TaskRunner;

using ByteView = std::span<const uint8_t>;

class UdpSocket {
 public:
  class Client {
   public:
    // The bind succeeded.
    virtual void OnBound(UdpSocket* socket);
    // A failure of Bind, the options or a closed socket.
    virtual void OnError(UdpSocket* socket, Error error) = 0;
    // A failure of SendMessage.
    virtual void OnSendError(UdpSocket* socket, Error error) = 0;
    // One received datagram, or a read failure.
    virtual void OnRead(UdpSocket* socket, ErrorOr<UdpPacket> packet) = 0;

    virtual ~Client();
  };

  virtual ~UdpSocket();

  virtual bool IsIPv4() const = 0;
  virtual bool IsIPv6() const = 0;
  // The bound address; the system-chosen port once the socket is bound.
  virtual IPEndpoint GetLocalEndpoint() const = 0;
  virtual void Bind() = 0;
  virtual void SetMulticastOutboundInterface(uint32_t interface_index) = 0;
  virtual void JoinMulticastGroup(const IPAddress& address,
                                  uint32_t interface_index) = 0;
  virtual void SendMessage(ByteView data, const IPEndpoint& dest) = 0;
  // Sends |datagrams| to |dest| in this order, each as its own datagram, as
  // SendMessage would one by one (which is what this default does). A socket
  // may hand a run of equal-sized datagrams to the system in one call.
  virtual void SendMessages(std::span<const ByteView> datagrams, const IPEndpoint& dest);
  virtual void SetDscp(uint8_t dscp) = 0;

  // Opens a non-blocking socket of the local endpoint's family. The socket is
  // read by the process's platform client when one exists. Creation must not
  // overlap with another Create (fatal check).
  static ErrorOr<std::unique_ptr<UdpSocket>> Create(
      TaskRunner& task_runner,
      Client* client,
      const IPEndpoint& local_endpoint);
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_API_UDP_SOCKET_H_
