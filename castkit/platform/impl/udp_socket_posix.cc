#include "castkit/platform/impl/udp_socket_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <sstream>

#include "castkit/platform/impl/platform_client_posix.h"
#include "castkit/platform/impl/socket_address_posix.h"
#include "castkit/platform/impl/udp_socket_reader_posix.h"
#include "castkit/util/logging.h"

namespace castkit {
namespace {

constexpr size_t kControlBufferSize = 2048;

// A read result waits for the task-runner thread's next wake-up when that
// comes within this time, instead of waking it on its own.
constexpr Clock::duration kReadResultSlack = std::chrono::milliseconds(10);

// What one segmented send may carry: the system takes at most 64 segments,
// and the whole must fit one UDP datagram's length field.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

std::atomic<bool> g_in_create{false};

// Held by a posted read result: counts it in flight until it is destroyed,
// whether it ran or not.
class ReadInFlight {
 public:
  explicit ReadInFlight(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  ReadInFlight(ReadInFlight&& other) noexcept = default;
  ReadInFlight& operator=(ReadInFlight&&) = delete;
  ~ReadInFlight() {
    if (count_) {
      count_->fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

std::string ErrnoText(int error_number) {
  char buffer[1024] = {};
  // The GNU variant returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  return text ? std::string(text) : std::string();
}

}  // namespace

Error ErrorFromErrno(int error_number, Error::Code code) {
  const Error::Code result_code =
      (error_number == EAGAIN || error_number == ENOBUFS) ? Error::Code::kTransient
                                                          : code;
  return Error(result_code, strerror(error_number));
}

// static
ErrorOr<std::unique_ptr<UdpSocket>> UdpSocket::Create(
    TaskRunner& task_runner,
    Client* client,
    const IPEndpoint& local_endpoint) {
  const bool in_create_local = g_in_create.exchange(true);
  CK_CHECK(!in_create_local)
      << "Another UdpSocket::Create call is in progress. Calls to this method "
         "must be seralized.";

  const int domain = local_endpoint.address.IsV6() ? AF_INET6 : AF_INET;
  const int fd = socket(domain, SOCK_DGRAM, 0);
  if (fd == -1) {
    const int error_number = errno;
    g_in_create = false;
    return Error(Error::Code::kInitializationFailure, strerror(error_number));
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    const int error_number = errno;
    close(fd);
    g_in_create = false;
    return Error(Error::Code::kInitializationFailure, strerror(error_number));
  }

  std::unique_ptr<UdpSocket> socket;
  try {
    socket = std::make_unique<UdpSocketPosix>(task_runner, client, fd, local_endpoint,
                                              PlatformClientPosix::GetInstance());
  } catch (const std::bad_alloc&) {
    // Nothing was registered (the constructor undoes its registration).
    close(fd);
    g_in_create = false;
    return Error(Error::Code::kInitializationFailure, "out of memory");
  }
  g_in_create = false;
  return socket;
}

UdpSocketPosix::UdpSocketPosix(TaskRunner& task_runner,
                               Client* client,
                               int fd,
                               const IPEndpoint& local_endpoint,
                               PlatformClientPosix* platform_client)
    : task_runner_(task_runner),
      client_(client),
      handle_{fd},
      is_v6_(local_endpoint.address.IsV6()),
      local_endpoint_(local_endpoint),
      platform_client_(platform_client) {
  CK_CHECK(client_);
  if (handle_.fd >= 0 && platform_client_) {
    platform_client_->GetUdpSocketReader()->OnCreate(this);
  }
}

UdpSocketPosix::~UdpSocketPosix() {
  Close();
}

void UdpSocketPosix::Close() {
  if (handle_.fd < 0) {
    return;
  }
  if (platform_client_) {
    platform_client_->GetUdpSocketReader()->OnDestroy(this);
  }
  close(handle_.fd);
  handle_.fd = -1;
}

bool UdpSocketPosix::IsIPv4() const {
  return !is_v6_;
}

bool UdpSocketPosix::IsIPv6() const {
  return is_v6_;
}

bool UdpSocketPosix::HasReadRoom() const {
  return reads_in_flight_->load(std::memory_order_relaxed) < kMaxReadsInFlight;
}

// The family checks below name the Linux values of AF_INET and AF_INET6.
static_assert(AF_INET == 2 && AF_INET6 == 10);

IPEndpoint UdpSocketPosix::GetLocalEndpoint() const {
  if (local_endpoint_.port == 0 && handle_.fd >= 0) {
    if (local_endpoint_.address.IsV4()) {
      sockaddr_in address = {};
      socklen_t length = sizeof(address);
      if (getsockname(handle_.fd, reinterpret_cast<sockaddr*>(&address),
                      &length) == 0) {
        CK_CHECK_EQ(address.sin_family, 2);
        local_endpoint_.address = SocketAddressPosix::ToIPAddress(address);
        local_endpoint_.port = ntohs(address.sin_port);
      }
    } else {
      sockaddr_in6 address = {};
      socklen_t length = sizeof(address);
      if (getsockname(handle_.fd, reinterpret_cast<sockaddr*>(&address),
                      &length) == 0) {
        CK_CHECK_EQ(address.sin6_family, 10);
        local_endpoint_.address = SocketAddressPosix::ToIPAddress(address);
        local_endpoint_.port = ntohs(address.sin6_port);
      }
    }
  }
  return local_endpoint_;
}

void UdpSocketPosix::Bind() {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  if (is_closed()) {
    ReportError(Error::Code::kSocketClosedFailure);
    return;
  }
  // Only a named port is shared with other sockets that ask for it. On a
  // port the system picks, SO_REUSEADDR would let the system hand out a port
  // that another such socket already holds, and the datagrams sent to it
  // would then go to one of the two.
  if (local_endpoint_.port != 0) {
    const int reuse = 1;
    if (setsockopt(handle_.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
      ReportError(Error::Code::kSocketOptionSettingFailure);
    }
  }
  // The report above closes the socket; the bind below then fails and is
  // reported too.
  const SocketAddressPosix address(local_endpoint_);
  if (bind(handle_.fd, address.address(), address.size()) != 0) {
    ReportError(Error::Code::kSocketBindFailure);
    return;
  }
  // Learn the system's port now: the endpoint stays as it is from here on.
  GetLocalEndpoint();
  client_->OnBound(this);
}

void UdpSocketPosix::SetMulticastOutboundInterface(uint32_t interface_index) {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  if (is_closed()) {
    ReportError(Error::Code::kSocketClosedFailure);
    return;
  }
  int rv;
  if (local_endpoint_.address.IsV6()) {
    const int index = static_cast<int>(interface_index);
    rv = setsockopt(handle_.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
  } else {
    ip_mreqn request = {};
    request.imr_ifindex = static_cast<int>(interface_index);
    rv = setsockopt(handle_.fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request));
  }
  if (rv != 0) {
    ReportError(Error::Code::kSocketOptionSettingFailure);
  }
}

void UdpSocketPosix::JoinMulticastGroup(const IPAddress& address,
                                        uint32_t interface_index) {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  if (is_closed()) {
    ReportError(Error::Code::kSocketClosedFailure);
    return;
  }
  const int enable = 1;
  if (local_endpoint_.address.IsV6()) {
    if (setsockopt(handle_.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &enable, sizeof(enable)) != 0) {
      ReportError(Error::Code::kSocketOptionSettingFailure);
      return;
    }
    ipv6_mreq request = {};
    if (address.IsV6()) {
      address.CopyTo(std::span<uint8_t>(request.ipv6mr_multiaddr.s6_addr, 16));
    }
    request.ipv6mr_interface = interface_index;
    if (setsockopt(handle_.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) != 0) {
      ReportError(Error::Code::kSocketOptionSettingFailure);
    }
  } else {
    if (setsockopt(handle_.fd, IPPROTO_IP, IP_PKTINFO, &enable, sizeof(enable)) != 0) {
      ReportError(Error::Code::kSocketOptionSettingFailure);
      return;
    }
    ip_mreqn request = {};
    if (address.IsV4()) {
      address.CopyTo(std::span<uint8_t>(
          reinterpret_cast<uint8_t*>(&request.imr_multiaddr.s_addr), 4));
    }
    request.imr_ifindex = static_cast<int>(interface_index);
    if (setsockopt(handle_.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
      ReportError(Error::Code::kSocketOptionSettingFailure);
    }
  }
}

void UdpSocketPosix::SendMessage(ByteView data, const IPEndpoint& dest) {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  if (is_closed()) {
    client_->OnSendError(this, Error(Error::Code::kSocketClosedFailure));
    return;
  }
  const SocketAddressPosix address(dest);
  iovec iov;
  iov.iov_base = const_cast<uint8_t*>(data.data());
  iov.iov_len = data.size();
  msghdr message = {};
  message.msg_name = const_cast<sockaddr*>(address.address());
  message.msg_namelen = address.size();
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  const ssize_t num_bytes_sent = sendmsg(handle_.fd, &message, 0);
  if (num_bytes_sent == -1) {
    client_->OnSendError(this, ErrorFromErrno(errno, Error::Code::kSocketSendFailure));
    return;
  }
  CK_CHECK_EQ(static_cast<size_t>(num_bytes_sent), data.size());
}

void UdpSocketPosix::SendMessages(std::span<const ByteView> datagrams, const IPEndpoint& dest) {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  size_t i = 0;
  while (i < datagrams.size()) {
    // The longest run from i that one segmented send can carry: equal sizes,
    // then at most one shorter datagram to end it.
    size_t count = 1;
    size_t total = datagrams[i].size();
    const size_t segment = datagrams[i].size();
    while (segmented_sends_ && i + count < datagrams.size() && count < kMaxSegments &&
           datagrams[i + count - 1].size() == segment && segment > 0 &&
           datagrams[i + count].size() <= segment && datagrams[i + count].size() > 0 &&
           total + datagrams[i + count].size() <= kMaxSegmentedBytes) {
      total += datagrams[i + count].size();
      ++count;
    }
    if (count > 1 && SendSegmented(&datagrams[i], count, dest)) {
      i += count;
      continue;
    }
    SendMessage(datagrams[i], dest);
    ++i;
  }
}

bool UdpSocketPosix::SendSegmented(const ByteView* datagrams, size_t count,
                                   const IPEndpoint& dest) {
  if (is_closed()) {
    client_->OnSendError(this, Error(Error::Code::kSocketClosedFailure));
    return true;
  }
  const SocketAddressPosix address(dest);
  iovec iov[kMaxSegments];
  size_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    iov[k].iov_base = const_cast<uint8_t*>(datagrams[k].data());
    iov[k].iov_len = datagrams[k].size();
    total += datagrams[k].size();
  }
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message = {};
  message.msg_name = const_cast<sockaddr*>(address.address());
  message.msg_namelen = address.size();
  message.msg_iov = iov;
  message.msg_iovlen = count;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
  cmsg->cmsg_level = SOL_UDP;
  cmsg->cmsg_type = UDP_SEGMENT;
  cmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment_size = static_cast<uint16_t>(datagrams[0].size());
  std::memcpy(CMSG_DATA(cmsg), &segment_size, sizeof(segment_size));

  const ssize_t num_bytes_sent = sendmsg(handle_.fd, &message, 0);
  if (num_bytes_sent == -1) {
    const int error_number = errno;
    if (error_number == EMSGSIZE || error_number == EIO || error_number == EINVAL ||
        error_number == ENOPROTOOPT || error_number == EOPNOTSUPP) {
      // No segmentation here (a path whose MTU is below the segment size,
      // an old system): one datagram at a time from now on, which the
      // system fragments where it must.
      segmented_sends_ = false;
      return false;
    }
    client_->OnSendError(this, ErrorFromErrno(error_number, Error::Code::kSocketSendFailure));
    return true;
  }
  CK_CHECK_EQ(static_cast<size_t>(num_bytes_sent), total);
  return true;
}

void UdpSocketPosix::SetDscp(uint8_t dscp) {
  CK_CHECK(task_runner_.IsRunningOnTaskRunner());
  if (is_closed()) {
    ReportError(Error::Code::kSocketClosedFailure);
    return;
  }
  const int traffic_class = static_cast<int>(dscp) << 2;
  int rv;
  if (local_endpoint_.address.IsV6()) {
    rv = setsockopt(handle_.fd, IPPROTO_IPV6, IPV6_TCLASS, &traffic_class,
                    sizeof(traffic_class));
  } else {
    rv = setsockopt(handle_.fd, IPPROTO_IP, IP_TOS, &traffic_class,
                    sizeof(traffic_class));
  }
  if (rv != 0) {
    ReportError(Error::Code::kSocketOptionSettingFailure);
  }
}

void UdpSocketPosix::ReportError(Error::Code code) {
  const int error_number = errno;
  if (code != Error::Code::kNone && code != Error::Code::kTransient) {
    Close();
  }
  if (!client_) {
    return;
  }
  std::ostringstream message;
  message << "endpoint: " << local_endpoint_ << ", error: " << ErrnoText(error_number);
  client_->OnError(this, Error(code, message.str()));
}

void UdpSocketPosix::PostReadResult(ErrorOr<UdpPacket> result) {
  task_runner_.PostPackagedTaskWithSlack(TaskRunner::Task(
      [weak = weak_factory_.GetWeakPtr(), result = std::move(result),
       in_flight = ReadInFlight(reads_in_flight_)]() mutable {
        UdpSocketPosix* socket = weak.get();
        if (socket && socket->client_) {
          socket->client_->OnRead(socket, std::move(result));
        }
      }), kReadResultSlack);
}

void UdpSocketPosix::ReceiveMessage() {
  if (is_closed()) {
    PostReadResult(Error(Error::Code::kSocketClosedFailure));
    return;
  }

  const int32_t pending =
      static_cast<int32_t>(recv(handle_.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC));
  const size_t buffer_size =
      (pending >= 1 && static_cast<size_t>(pending) <= kUdpMaxPacketSize)
          ? static_cast<size_t>(pending)
          : kUdpMaxPacketSize;
  UdpPacket packet(buffer_size, 0);

  sockaddr_storage name = {};
  const bool is_v6 = is_v6_;
  alignas(cmsghdr) uint8_t control[kControlBufferSize];
  iovec iov;
  iov.iov_base = packet.data();
  iov.iov_len = packet.size();
  msghdr message = {};
  message.msg_name = &name;
  message.msg_namelen = is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);

  const ssize_t bytes_received = recvmsg(handle_.fd, &message, 0);
  if (bytes_received == -1) {
    PostReadResult(ErrorFromErrno(errno, Error::Code::kSocketReadFailure));
    return;
  }
  CK_CHECK_LE(static_cast<size_t>(bytes_received), packet.size());
  // Stamped here: the task-runner thread may handle the datagram a little
  // later (see kReadResultSlack), and round-trip times are measured from it.
  packet.set_arrival_time(Clock::now());
  packet.resize(static_cast<size_t>(bytes_received));
  // An empty or short datagram must not pin the whole receive buffer.
  packet.shrink_to_fit();

  if (is_v6) {
    sockaddr_in6 source;
    std::memcpy(&source, &name, sizeof(source));
    packet.set_source({SocketAddressPosix::ToIPAddress(source), ntohs(source.sin6_port)});
  } else {
    sockaddr_in source;
    std::memcpy(&source, &name, sizeof(source));
    packet.set_source({SocketAddressPosix::ToIPAddress(source), ntohs(source.sin_port)});
  }

  if (message.msg_flags & MSG_CTRUNC) {
    PostReadResult(Error(Error::Code::kSocketReadFailure, "Packet was truncated"));
    return;
  }

  // The destination of the datagram, when the socket reports it (only after a
  // multicast join enabled the packet information): its address, and the
  // socket's own port, asked of the system only then.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
    const bool v4_info =
        !is_v6 && cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO;
    const bool v6_info =
        is_v6 && cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO;
    if (!v4_info && !v6_info) {
      continue;
    }
    const uint16_t own_port = QueryOwnPort();
    if (own_port == 0) {
      PostReadResult(Error(Error::Code::kSocketReadFailure, "Failed to get socket name"));
      return;
    }
    if (v4_info) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
      packet.set_destination(
          {IPAddress(IPAddress::kV4,
                     std::span<const uint8_t>(
                         reinterpret_cast<const uint8_t*>(&info.ipi_addr.s_addr), 4)),
           own_port});
    } else {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
      IPAddress destination(IPAddress::kV6,
                            std::span<const uint8_t>(info.ipi6_addr.s6_addr, 16));
      destination.set_scope_id(info.ipi6_ifindex);
      packet.set_destination({destination, own_port});
    }
    break;
  }

  PostReadResult(std::move(packet));
}

uint16_t UdpSocketPosix::QueryOwnPort() const {
  sockaddr_storage own = {};
  socklen_t length = is_v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getsockname(handle_.fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
    return 0;
  }
  return is_v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
}

}  // namespace castkit
