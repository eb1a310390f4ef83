// UDP sockets on loopback, read by the real platform client's networking
// thread.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "castkit/platform/api/udp_socket.h"
#include "castkit/platform/impl/platform_client_posix.h"
#include "castkit/platform/impl/udp_socket_posix.h"
#include "tests/support/peer_required.h"

namespace castkit {
namespace {

using std::chrono::milliseconds;

// Records every callback; tests wait for them from the test thread.
class RecordingClient : public UdpSocket::Client {
 public:
  struct Received {
    std::vector<uint8_t> bytes;
    size_t capacity;
    IPEndpoint source;
    IPEndpoint destination;
    Clock::time_point read_at;   // the socket's stamp
    Clock::time_point handled_at;
  };

  void OnBound(UdpSocket*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++bound_;
  }
  void OnError(UdpSocket*, Error error) override { Push(&errors_, std::move(error)); }
  void OnSendError(UdpSocket*, Error error) override {
    Push(&send_errors_, std::move(error));
  }
  void OnRead(UdpSocket*, ErrorOr<UdpPacket> packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet.is_error()) {
      read_errors_.push_back(packet.error());
    } else {
      UdpPacket& p = packet.value();
      received_.push_back({std::vector<uint8_t>(p.begin(), p.end()), p.capacity(),
                           p.source(), p.destination(), p.arrival_time(), Clock::now()});
    }
    changed_.notify_all();
  }

  // Waits up to |timeout| for the next received datagram.
  std::optional<Received> WaitForDatagram(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout,
                           [this] { return !received_.empty(); })) {
      return std::nullopt;
    }
    Received r = std::move(received_.front());
    received_.pop_front();
    return r;
  }
  size_t received_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  int bound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_;
  }
  std::vector<Error> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<Error> send_errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_errors_;
  }

 private:
  void Push(std::vector<Error>* list, Error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    list->push_back(std::move(error));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int bound_ = 0;
  std::vector<Error> errors_;
  std::vector<Error> send_errors_;
  std::vector<Error> read_errors_;
  std::deque<Received> received_;
};

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformClientPosix::Create(milliseconds(50));
    runner_ = &PlatformClientPosix::GetInstance()->GetTaskRunner();
  }

  template <typename F>
  auto RunOnTaskRunner(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    runner_->PostTask([&task] { task(); });
    return result.get();
  }

  // Creates and binds a socket on the task-runner thread.
  UdpSocket* Open(RecordingClient* client, const IPEndpoint& local) {
    return RunOnTaskRunner([&]() -> UdpSocket* {
      ErrorOr<std::unique_ptr<UdpSocket>> created = UdpSocket::Create(*runner_, client, local);
      if (created.is_error()) return nullptr;
      sockets_.push_back(std::move(created).value());
      sockets_.back()->Bind();
      return sockets_.back().get();
    });
  }

  void Send(UdpSocket* socket, std::vector<uint8_t> bytes, IPEndpoint to) {
    RunOnTaskRunner([&] { socket->SendMessage(bytes, to); });
  }

  IPEndpoint LocalEndpoint(UdpSocket* socket) {
    return RunOnTaskRunner([&] { return socket->GetLocalEndpoint(); });
  }

  // Loopback traffic in both directions between two sockets of one family.
  void ExchangeOnLoopback(const IPAddress& loopback) {
    RecordingClient a_client, b_client;
    UdpSocket* a = Open(&a_client, {loopback, 0});
    UdpSocket* b = Open(&b_client, {loopback, 0});
    ASSERT_TRUE(a && b);
    if (a_client.bound() == 0 || b_client.bound() == 0) {
      GTEST_SKIP() << "cannot bind to " << loopback << ": no such loopback";
    }
    const IPEndpoint a_end = LocalEndpoint(a);
    const IPEndpoint b_end = LocalEndpoint(b);
    EXPECT_NE(a_end.port, 0);
    EXPECT_EQ(a_end.address, loopback);

    std::vector<uint8_t> payload(1200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const Clock::time_point sent_at = Clock::now();
    Send(b, payload, a_end);
    std::optional<RecordingClient::Received> got = a_client.WaitForDatagram();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
    // Stamped when the networking thread read it, before it was handled.
    EXPECT_GE(got->read_at, sent_at);
    EXPECT_LE(got->read_at, got->handled_at);
    EXPECT_EQ(got->source, b_end);
    EXPECT_EQ(got->destination, IPEndpoint{});

    // An empty datagram arrives as an empty packet that keeps no big buffer.
    Send(a, {}, b_end);
    got = b_client.WaitForDatagram();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->bytes.empty());
    EXPECT_LT(got->capacity, 1024u);
    EXPECT_EQ(got->source, a_end);
    EXPECT_TRUE(a_client.send_errors().empty());
    EXPECT_TRUE(a_client.errors().empty());
  }

  // A socket on 127.0.0.1 whose client is the fixture's |client_|, and a
  // plain peer socket (|raw_peer_| at |raw_peer_address_|); both go at
  // teardown, the socket before the client.
  UdpSocketPosix* OpenWithRawPeer() {
    raw_peer_ = OpenRawPeer(&raw_peer_address_);
    if (raw_peer_ < 0) return nullptr;
    return static_cast<UdpSocketPosix*>(Open(&client_, {IPAddress::V4Loopback(), 0}));
  }
  IPEndpoint RawPeerEndpoint() const {
    return {IPAddress::V4Loopback(), ntohs(raw_peer_address_.sin_port)};
  }

  // A plain socket on 127.0.0.1 and a port the system picks, for a peer
  // that the code under test does not own; its address goes to |address|.
  static int OpenRawPeer(sockaddr_in* address) {
    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(*address);
    if (raw < 0 || ::bind(raw, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 ||
        ::getsockname(raw, reinterpret_cast<sockaddr*>(address), &length) != 0) {
      return -1;
    }
    return raw;
  }

  void TearDown() override {
    // Sockets go on the task-runner thread, before the platform.
    RunOnTaskRunner([this] { sockets_.clear(); });
    PlatformClientPosix::ShutDown();
    if (raw_peer_ >= 0) close(raw_peer_);
  }

  TaskRunnerImpl* runner_ = nullptr;
  RecordingClient client_;
  int raw_peer_ = -1;
  sockaddr_in raw_peer_address_ = {};
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
};

TEST_F(UdpSocketTest, LoopbackIPv4) {
  ExchangeOnLoopback(IPAddress::V4Loopback());
}

TEST_F(UdpSocketTest, LoopbackIPv6) {
  ExchangeOnLoopback(IPAddress::V6Loopback());
}

// A socket on a port the system picks holds that port alone: another socket
// that asks for it, even with SO_REUSEADDR, is refused, so no datagram meant
// for one goes to the other. A named port stays open to sharing.
TEST_F(UdpSocketTest, SystemPickedPortIsNotShared) {
  struct Case {
    IPAddress loopback;
    bool named_port;
    bool shared;
  };
  const Case cases[] = {
      {IPAddress::V4Loopback(), false, false},
      {IPAddress::V6Loopback(), false, false},
      {IPAddress::V4Loopback(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loopback << (c.named_port ? " named" : " picked"));
    const int family = c.loopback.IsV6() ? AF_INET6 : AF_INET;
    sockaddr_storage address = {};
    socklen_t length = 0;
    auto make_address = [&](uint16_t port) {
      address = {};
      if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        length = sizeof(*in);
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof(*in6);
      }
    };
    auto open_reusing = [&]() {
      const int fd = ::socket(family, SOCK_DGRAM, 0);
      const int reuse = 1;
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), 0);
      return fd;
    };

    uint16_t port = 0;
    int first = -1;
    if (c.named_port) {
      // A port that was free a moment ago, taken by a sharing socket first.
      first = open_reusing();
      make_address(0);
      ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&address), length), 0);
      ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length), 0);
      port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    RecordingClient client;
    UdpSocket* socket = Open(&client, {c.loopback, port});
    ASSERT_TRUE(socket);
    if (client.bound() == 0) {
      if (first >= 0) ::close(first);
      if (c.loopback.IsV6()) continue;  // No IPv6 loopback on this machine.
      FAIL() << "cannot bind to " << c.loopback;
    }
    port = LocalEndpoint(socket).port;

    const int other = open_reusing();
    make_address(port);
    const int rv = ::bind(other, reinterpret_cast<sockaddr*>(&address), length);
    const int error_number = errno;
    EXPECT_EQ(rv == 0, c.shared);
    if (!c.shared) {
      EXPECT_EQ(error_number, EADDRINUSE);
    }
    ::close(other);
    if (first >= 0) ::close(first);
  }
}

TEST_F(UdpSocketTest, DefaultEndpointBindsToAnyAddressOnASystemPort) {
  RecordingClient client;
  UdpSocket* socket = Open(&client, IPEndpoint{});
  ASSERT_TRUE(socket);
  EXPECT_EQ(client.bound(), 1);
  EXPECT_TRUE(RunOnTaskRunner([&] { return socket->IsIPv4() && !socket->IsIPv6(); }));
  const IPEndpoint first = LocalEndpoint(socket);
  EXPECT_EQ(first.address, IPAddress(0, 0, 0, 0));
  EXPECT_NE(first.port, 0);
  EXPECT_EQ(LocalEndpoint(socket), first);
}

TEST_F(UdpSocketTest, BindFailureClosesTheSocketAndLaterSendsReportClosed) {
  RecordingClient client;
  // TEST-NET-1: no host of a test machine has it.
  const IPEndpoint foreign{IPAddress(192, 0, 2, 1), 0};
  UdpSocket* socket = Open(&client, foreign);
  ASSERT_TRUE(socket);
  EXPECT_EQ(client.bound(), 0);
  std::vector<Error> errors = client.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), Error::Code::kSocketBindFailure);
  EXPECT_EQ(errors[0].message().rfind("endpoint: 192.0.2.1:0, error: ", 0), 0u)
      << errors[0].message();
  EXPECT_GT(errors[0].message().size(), std::string("endpoint: 192.0.2.1:0, error: ").size());

  Send(socket, {1, 2, 3}, {IPAddress::V4Loopback(), 9});
  std::vector<Error> send_errors = client.send_errors();
  ASSERT_EQ(send_errors.size(), 1u);
  EXPECT_EQ(send_errors[0].code(), Error::Code::kSocketClosedFailure);
  // A second bind on the closed socket reports that it is closed.
  RunOnTaskRunner([&] { socket->Bind(); });
  errors = client.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code(), Error::Code::kSocketClosedFailure);
}

TEST_F(UdpSocketTest, SendErrorOfTheSystemKeepsTheSocketOpen) {
  RecordingClient client, peer_client;
  UdpSocket* socket = Open(&client, {IPAddress::V4Loopback(), 0});
  UdpSocket* peer = Open(&peer_client, {IPAddress::V4Loopback(), 0});
  ASSERT_TRUE(socket && peer);
  // An IPv6 destination on an IPv4 socket: the system refuses it.
  Send(socket, {1}, {IPAddress::V6Loopback(), 9});
  std::vector<Error> send_errors = client.send_errors();
  ASSERT_EQ(send_errors.size(), 1u);
  EXPECT_EQ(send_errors[0].code(), Error::Code::kSocketSendFailure);
  EXPECT_FALSE(send_errors[0].message().empty());
  Send(socket, {5}, LocalEndpoint(peer));
  std::optional<RecordingClient::Received> got = peer_client.WaitForDatagram();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, std::vector<uint8_t>{5});
}

TEST_F(UdpSocketTest, ResultQueuedForADestroyedSocketIsDropped) {
  RecordingClient client;
  UdpSocket* socket = Open(&client, {IPAddress::V4Loopback(), 0});
  ASSERT_TRUE(socket);
  const IPEndpoint target = LocalEndpoint(socket);

  int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(raw, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RunOnTaskRunner([&] {
    // While this task holds the task-runner thread, the networking thread
    // reads the datagram and queues its result behind us.
    ASSERT_EQ(sendto(raw, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
    std::this_thread::sleep_for(milliseconds(300));
    sockets_.clear();
  });
  RunOnTaskRunner([] {});  // The queued result has run by now.
  EXPECT_EQ(client.received_count(), 0u);
  close(raw);
}

// A peer that sends faster than the task-runner thread handles datagrams:
// at most kMaxReadsInFlight read results wait for the task runner, the rest
// stay in the kernel's buffer (which drops what does not fit), and reading
// resumes once the task runner has caught up.
TEST_F(UdpSocketTest, ReadResultsInFlightAreBounded) {
  UdpSocketPosix* socket = OpenWithRawPeer();
  ASSERT_TRUE(socket);
  RecordingClient& client = client_;
  const int raw = raw_peer_;
  const IPEndpoint target = LocalEndpoint(socket);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_one = [&](uint32_t n) {
    ::sendto(raw, &n, sizeof(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };

  int in_flight_while_blocked = -1;
  RunOnTaskRunner([&] {
    // The task-runner thread is busy: every read result queues behind us.
    for (uint32_t n = 0; n < 1000; ++n) send_one(n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (socket->HasReadRoom() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Give the networking thread time to overstep the bound, if it would.
    std::this_thread::sleep_for(milliseconds(300));
    in_flight_while_blocked = socket->reads_in_flight_for_testing();
  });
  EXPECT_EQ(in_flight_while_blocked, UdpSocketPosix::kMaxReadsInFlight);
  // The queued results ran; the kernel still held some of the rest, and the
  // socket is read again.
  ASSERT_TRUE(client.WaitForDatagram());
  // Until the backlog is read the kernel may still drop a new datagram, so
  // it goes again until it arrives.
  bool resumed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!resumed && std::chrono::steady_clock::now() < deadline) {
    send_one(5000);
    while (std::optional<RecordingClient::Received> got = client.WaitForDatagram(milliseconds(200))) {
      uint32_t n = 0;
      std::memcpy(&n, got->bytes.data(), sizeof(n));
      resumed = resumed || n == 5000;
    }
  }
  EXPECT_TRUE(resumed);
  EXPECT_LE(RunOnTaskRunner([&] { return socket->reads_in_flight_for_testing(); }),
            UdpSocketPosix::kMaxReadsInFlight);
}

// The local endpoint is learnt when the bind succeeds and stays as it is
// while datagrams are read on the networking thread (which reads only the
// socket's fixed family, never the endpoint that the task-runner thread
// fills in).
TEST_F(UdpSocketTest, LocalEndpointIsFixedAtBindWhileDatagramsArrive) {
  UdpSocket* socket = OpenWithRawPeer();
  ASSERT_TRUE(socket);
  const int raw = raw_peer_;
  // The peer learns the socket's port from a datagram, not from the socket.
  Send(socket, {1}, RawPeerEndpoint());
  sockaddr_in from = {};
  socklen_t length = sizeof(from);
  uint8_t byte = 0;
  ASSERT_EQ(::recvfrom(raw, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);

  std::atomic<bool> sending{true};
  std::thread flood([&] {
    while (sending.load()) {
      ::sendto(raw, "x", 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 50; ++i) {
    const IPEndpoint local = LocalEndpoint(socket);
    EXPECT_EQ(local.port, ntohs(from.sin_port));
    EXPECT_EQ(local.address, IPAddress::V4Loopback());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sending.store(false);
  flood.join();
}

// A batch goes out as the same datagrams, in the same order, however the
// socket groups them for the system (runs of equal sizes, a shorter one
// ending a run, more than one send's worth of segments or bytes).
TEST_F(UdpSocketTest, BatchesArriveAsTheSameDatagramsInOrder) {
  UdpSocket* socket = OpenWithRawPeer();
  ASSERT_TRUE(socket);
  const int raw = raw_peer_;
  const int buffer = 4 << 20;
  ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  timeval timeout = {5, 0};
  ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const IPEndpoint to = RawPeerEndpoint();

  auto repeat = [](size_t size, int times) { return std::vector<size_t>(times, size); };
  auto join = [](std::vector<std::vector<size_t>> parts) {
    std::vector<size_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<std::vector<size_t>> cases = {
      join({repeat(1468, 30), {900}}),
      {100, 1468, 1468, 1468, 50, 1468, 1468},
      repeat(1468, 70),                      // more segments than one send takes
      repeat(1468, 50),                      // more bytes than one datagram's length
      {0, 5, 5, 0},                          // empty datagrams stand alone
      join({{1472}, repeat(1468, 10), {1472, 1472, 1}}),
      {1200},
  };
  for (const std::vector<size_t>& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes));
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < sizes.size(); ++i) {
      datagrams.emplace_back(sizes[i], static_cast<uint8_t>(i + 1));
    }
    std::vector<ByteView> views(datagrams.begin(), datagrams.end());
    RunOnTaskRunner([&] { socket->SendMessages(views, to); });
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> got(65536);
      const ssize_t n = ::recv(raw, got.data(), got.size(), 0);
      ASSERT_GE(n, 0) << "datagram " << i << " missing";
      got.resize(static_cast<size_t>(n));
      EXPECT_EQ(got, datagrams[i]) << "datagram " << i;
    }
  }
  EXPECT_TRUE(client_.send_errors().empty());
}

// In a network namespace of its own whose loopback has an MTU below the
// datagram size (as on a LAN behind a tunnel), the system refuses segmented
// sends; the socket then sends the datagrams one by one (the system
// fragments them) and they all arrive. Runs in a child process, which exits
// 0 when everything arrived.
void SendBatchOverASmallMtu() {
  auto fail = [](const char* why) {
    fprintf(stderr, "%s: %s\n", why, strerror(errno));
    exit(1);
  };
  if (unshare(CLONE_NEWNET) != 0) fail("unshare");
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request = {};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_mtu = 1400;
  if (ioctl(control, SIOCSIFMTU, &request) != 0) fail("mtu");
  if (ioctl(control, SIOCGIFFLAGS, &request) != 0) fail("flags");
  request.ifr_flags |= IFF_UP;
  if (ioctl(control, SIOCSIFFLAGS, &request) != 0) fail("up");
  close(control);

  const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval timeout = {5, 0};
  ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(raw, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) fail("bind");
  socklen_t length = sizeof(peer);
  ::getsockname(raw, reinterpret_cast<sockaddr*>(&peer), &length);

  PlatformClientPosix::Create(milliseconds(50));
  TaskRunnerImpl& runner = PlatformClientPosix::GetInstance()->GetTaskRunner();
  RecordingClient client;
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < 12; ++i) datagrams.emplace_back(i == 11 ? 700 : 1468, static_cast<uint8_t>(i));
  std::vector<ByteView> views(datagrams.begin(), datagrams.end());
  std::promise<void> done;
  runner.PostTask([&] {
    std::unique_ptr<UdpSocket> socket =
        std::move(UdpSocket::Create(runner, &client, {IPAddress::V4Loopback(), 0})).value();
    socket->Bind();
    socket->SendMessages(views, {IPAddress::V4Loopback(), ntohs(peer.sin_port)});
    socket->SendMessages(views, {IPAddress::V4Loopback(), ntohs(peer.sin_port)});
    done.set_value();
  });
  done.get_future().wait();
  for (int round = 0; round < 2; ++round) {
    for (const auto& expected : datagrams) {
      std::vector<uint8_t> got(65536);
      const ssize_t n = ::recv(raw, got.data(), got.size(), 0);
      if (n < 0) fail("a datagram is missing");
      got.resize(static_cast<size_t>(n));
      if (got != expected) {
        fprintf(stderr, "a datagram differs\n");
        exit(1);
      }
    }
  }
  if (!client.send_errors().empty()) {
    fprintf(stderr, "send error: %s\n", client.send_errors()[0].message().c_str());
    exit(1);
  }
  PlatformClientPosix::ShutDown();
  exit(0);
}

TEST(UdpSocketNamespaceTest, BatchesFallBackWhereTheSystemCannotSegment) {
  // Network namespaces need root (CI runs as root).
  const pid_t probe = fork();
  if (probe == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PEER_UNAVAILABLE("cannot make a network namespace (needs root)");
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendBatchOverASmallMtu(), ::testing::ExitedWithCode(0), "");
}

TEST(ErrorFromErrnoTest, WouldBlockAndNoBuffersAreTransient) {
  const struct {
    int error_number;
    Error::Code expected;
  } kCases[] = {
      {EAGAIN, Error::Code::kTransient},
      {ENOBUFS, Error::Code::kTransient},
      {ECONNREFUSED, Error::Code::kSocketSendFailure},
      {EPERM, Error::Code::kSocketSendFailure},
  };
  for (const auto& c : kCases) {
    const Error e = ErrorFromErrno(c.error_number, Error::Code::kSocketSendFailure);
    EXPECT_EQ(e.code(), c.expected) << c.error_number;
    EXPECT_EQ(e.message(), strerror(c.error_number));
  }
}

TEST(PlatformClientDeathTest, CreateTwiceOrShutDownWithoutClientIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PlatformClientPosix::ShutDown(), "CK_CHECK\\(instance_\\) failed");
  EXPECT_DEATH(
      {
        PlatformClientPosix::Create(milliseconds(50));
        PlatformClientPosix::Create(milliseconds(50));
      },
      "CK_CHECK\\(!instance_\\) failed");
}

TEST(PlatformClientTest, ShutsDownQuicklyWithAndWithoutSockets) {
  for (bool with_socket : {false, true}) {
    PlatformClientPosix::Create(milliseconds(50));
    TaskRunnerImpl& runner = PlatformClientPosix::GetInstance()->GetTaskRunner();
    RecordingClient client;
    std::unique_ptr<UdpSocket> socket;
    if (with_socket) {
      std::promise<void> done;
      runner.PostTask([&] {
        socket = std::move(UdpSocket::Create(runner, &client, IPEndpoint{})).value();
        socket->Bind();
        done.set_value();
      });
      done.get_future().wait();
      std::promise<void> closed;
      runner.PostTask([&] {
        socket.reset();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    const Clock::time_point start = Clock::now();
    PlatformClientPosix::ShutDown();
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << with_socket;
    EXPECT_EQ(PlatformClientPosix::GetInstance(), nullptr);
  }
}

TEST(UdpSocketDeathTest, OperationsOffTheTaskRunnerThreadAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlatformClientPosix::Create(milliseconds(50));
        TaskRunnerImpl& runner = PlatformClientPosix::GetInstance()->GetTaskRunner();
        RecordingClient client;
        std::unique_ptr<UdpSocket> socket =
            std::move(UdpSocket::Create(runner, &client, IPEndpoint{})).value();
        socket->SendMessage(std::vector<uint8_t>{1}, {IPAddress::V4Loopback(), 9});
      },
      "CK_CHECK\\(task_runner_.IsRunningOnTaskRunner\\(\\)\\) failed");
}

}  // namespace
}  // namespace castkit
