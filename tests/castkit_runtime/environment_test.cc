// The per-session Environment: its socket, its sends, its delivery to the
// packet consumer, and the test double built on it.
#include "castkit/cast/streaming/public/environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "castkit/platform/impl/platform_client_posix.h"
#include "tests/castkit_runtime/stderr_capture.h"
#include "tests/castkit_testing/fake_clock.h"
#include "tests/castkit_testing/fake_environment.h"
#include "tests/castkit_testing/fake_task_runner.h"

namespace castkit {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeEnvironment;
using testing::FakeTaskRunner;
using testing::StderrCapture;

struct Delivery {
  IPEndpoint source;
  Clock::time_point arrival;
  std::vector<uint8_t> bytes;
};

class RecordingConsumer : public Environment::PacketConsumer {
 public:
  void OnReceivedPacket(const IPEndpoint& source, Clock::time_point arrival,
                        std::vector<uint8_t> packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({source, arrival, std::move(packet)});
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

// A plain socket outside the streaming code, playing the receiver.
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval timeout = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawPeer() { close(fd_); }
  IPEndpoint endpoint() const { return {IPAddress::V4Loopback(), port_}; }
  void SendTo(uint16_t port, const std::string& text) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  std::string Receive() {
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The Environment on the real platform: task-runner and networking threads.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformClientPosix::Create(milliseconds(50));
    runner_ = &PlatformClientPosix::GetInstance()->GetTaskRunner();
    Run([this] {
      environment_ = std::make_unique<Environment>(&Clock::now, *runner_, IPEndpoint{});
    });
  }
  void TearDown() override {
    Run([this] { environment_.reset(); });
    PlatformClientPosix::ShutDown();
  }
  template <typename F>
  void Run(F f) {
    TaskRunner::Task task(std::move(f));
    std::future<void> done = task.get_future();
    runner_->PostPackagedTask(std::move(task));
    done.get();
  }
  // Waits until `consumer` holds `count` deliveries (or 5 s).
  std::vector<Delivery> WaitFor(RecordingConsumer& consumer, size_t count) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
    while (consumer.deliveries().size() < count && Clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return consumer.deliveries();
  }

  TaskRunnerImpl* runner_ = nullptr;
  std::unique_ptr<Environment> environment_;
};

TEST_F(EnvironmentTest, BindsTheDefaultEndpointAndSendsToTheRemote) {
  IPEndpoint local;
  Run([&] { local = environment_->GetBoundLocalEndpoint(); });
  EXPECT_EQ(local.address, IPAddress(0, 0, 0, 0));
  EXPECT_NE(local.port, 0);
  EXPECT_TRUE(environment_->HasBoundSocket());

  RawPeer receiver;
  Run([&] {
    environment_->set_remote_endpoint(receiver.endpoint());
    const std::string text = "rtp";
    environment_->SendPacket(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
  EXPECT_EQ(receiver.Receive(), "rtp");
}

TEST_F(EnvironmentTest, DeliversOnlyWhileAConsumerIsSet) {
  IPEndpoint local;
  Run([&] { local = environment_->GetBoundLocalEndpoint(); });
  RawPeer peer;
  RecordingConsumer consumer;

  StderrCapture capture;
  peer.SendTo(local.port, "early");  // No consumer yet: discarded.
  std::this_thread::sleep_for(milliseconds(250));
  Run([&] { environment_->ConsumeIncomingPackets(&consumer); });
  peer.SendTo(local.port, "one");
  std::vector<Delivery> got = WaitFor(consumer, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "one");
  EXPECT_EQ(got[0].source, peer.endpoint());  // Any sender reaches the consumer.

  Run([&] { environment_->DropIncomingPackets(); });
  peer.SendTo(local.port, "late");
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(consumer.deliveries().size(), 1u);
  EXPECT_EQ(capture.Stop(), "");  // Discarding is silent.
}

TEST_F(EnvironmentTest, RefusedSendIsLoggedAndSendingGoesOn) {
  RawPeer receiver;
  StderrCapture capture;
  Run([&] {
    // An IPv6 receiver on the IPv4 socket: the system refuses the send.
    environment_->set_remote_endpoint({IPAddress::V6Loopback(), 9});
    environment_->SendPacket(std::vector<uint8_t>{1});
    environment_->set_remote_endpoint(receiver.endpoint());
    environment_->SendPacket(std::vector<uint8_t>{'o', 'k'});
  });
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("[ERROR:"), std::string::npos) << log;
  EXPECT_NE(log.find("] For UDP socket bound to 0.0.0.0:"), std::string::npos) << log;
  EXPECT_NE(log.find(": Failure: SocketSendFailure = \""), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(receiver.Receive(), "ok");
}

// Without the platform: the socket is created and bound but never read.
class EnvironmentUnitTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  FakeTaskRunner runner_{&clock_};
};

// A datagram's arrival is the time its socket read it, where the socket
// stamped one (the task-runner thread may handle it a little later), and the
// environment's clock otherwise.
TEST_F(EnvironmentUnitTest, ArrivalIsTheSocketsReadTimeWhenStamped) {
  Environment environment(&FakeClock::now, runner_, IPEndpoint{});
  const IPEndpoint receiver{IPAddress(10, 0, 0, 2), 5000};
  environment.set_remote_endpoint(receiver);
  RecordingConsumer consumer;
  environment.ConsumeIncomingPackets(&consumer);
  const Clock::time_point read_at = FakeClock::now() - milliseconds(8);
  for (const bool stamped : {true, false}) {
    UdpPacket packet(3, 7);
    packet.set_source(receiver);
    if (stamped) packet.set_arrival_time(read_at);
    environment.OnRead(nullptr, std::move(packet));
  }
  ASSERT_EQ(consumer.deliveries().size(), 2u);
  EXPECT_EQ(consumer.deliveries()[0].arrival, read_at);
  EXPECT_EQ(consumer.deliveries()[1].arrival, FakeClock::now());
}

TEST_F(EnvironmentUnitTest, MaxPacketSizeFollowsTheRemoteFamily) {
  Environment environment(&FakeClock::now, runner_, IPEndpoint{});
  EXPECT_EQ(environment.GetMaxPacketSize(), 1472);
  environment.set_remote_endpoint({IPAddress(10, 0, 0, 2), 5000});
  EXPECT_EQ(environment.GetMaxPacketSize(), 1472);
  environment.set_remote_endpoint({IPAddress::V6Loopback(), 5000});
  EXPECT_EQ(environment.GetMaxPacketSize(), 1452);
}

TEST_F(EnvironmentUnitTest, BindFailureIsLoggedAndLeavesNoBoundSocket) {
  StderrCapture capture;
  Environment environment(&FakeClock::now, runner_, {IPAddress(192, 0, 2, 1), 0});
  const std::string log = capture.Stop();
  EXPECT_FALSE(environment.HasBoundSocket());
  EXPECT_NE(log.find("] For UDP socket bound to 192.0.2.1:0: Failure: SocketBindFailure = "
                     "\"endpoint: 192.0.2.1:0, error: "),
            std::string::npos)
      << log;
}

// A send that fails for every packet (here an IPv6 destination on the IPv4
// socket; on a LAN, a lost route) logs one line per second at most, and the
// next line says how many were left out.
TEST_F(EnvironmentUnitTest, RepeatedSendErrorsAreRateLimited) {
  Environment environment(&FakeClock::now, runner_, IPEndpoint{});
  ASSERT_TRUE(environment.HasBoundSocket());
  environment.set_remote_endpoint({IPAddress::V6Loopback(), 9});
  const std::vector<uint8_t> packet = {1, 2, 3};
  struct Step {
    int sends;
    Clock::duration then_advance;
    std::vector<std::string> lines;  // what the sends log, in order
  };
  const std::vector<Step> steps = {
      {1, milliseconds(0), {"SocketSendFailure"}},
      {1000, milliseconds(999), {}},
      {1, milliseconds(2), {}},
      {1, milliseconds(0), {"(1001 similar messages suppressed)"}},
      {5, std::chrono::seconds(3), {}},
      {1, milliseconds(0), {"(5 similar messages suppressed)"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    StderrCapture capture;
    for (int n = 0; n < steps[i].sends; ++n) environment.SendPacket(packet);
    const std::string log = capture.Stop();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
              static_cast<long>(steps[i].lines.size()))
        << log;
    for (const std::string& text : steps[i].lines) {
      EXPECT_NE(log.find(text), std::string::npos) << log;
      EXPECT_NE(log.find("] For UDP socket bound to 0.0.0.0:"), std::string::npos) << log;
    }
    clock_.Advance(steps[i].then_advance);
  }
}

// Builds an Environment after using up every descriptor, reports what it
// saw and exits.
void EnvironmentWithoutDescriptors() {
  FakeClock clock;
  FakeTaskRunner runner(&clock);
  {
    // Once with descriptors to spare, so that run-time checkers that need a
    // descriptor for their own bookkeeping have seen these types already.
    Environment warm_up(&FakeClock::now, runner, IPEndpoint{});
    warm_up.set_remote_endpoint({IPAddress(127, 0, 0, 1), 9});
    warm_up.SendPacket(std::vector<uint8_t>{1});
    (void)warm_up.GetBoundLocalEndpoint();
    StderrCapture quiet;  // A bind failure: its log line takes the same paths.
    Environment failing(&FakeClock::now, runner, {IPAddress(192, 0, 2, 1), 0});
  }
  rlimit limit = {0, 0};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int probe = dup(0);
  const rlimit original = limit;
  limit.rlim_cur = static_cast<rlim_t>(probe);
  close(probe);
  setrlimit(RLIMIT_NOFILE, &limit);
  Environment environment(&FakeClock::now, runner, IPEndpoint{});
  environment.set_remote_endpoint({IPAddress(127, 0, 0, 1), 9});
  environment.SendPacket(std::vector<uint8_t>{1, 2});
  fprintf(stderr, "bound=%d local=%s\n", environment.HasBoundSocket() ? 1 : 0,
          ToString(environment.GetBoundLocalEndpoint()).c_str());
  setrlimit(RLIMIT_NOFILE, &original);
  exit(0);
}

TEST(EnvironmentDeathTest, SocketCreationFailureLeavesAWorkingEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: with no descriptor left, socket() fails.
  EXPECT_EXIT(EnvironmentWithoutDescriptors(),
      ::testing::ExitedWithCode(0),
      "\\] Unable to create a UDP socket bound to 0.0.0.0:0: Failure: "
      "InitializationFailure = \"Too many open files\"\n(.|\n)*bound=0 local=0.0.0.0:0");
}

TEST(EnvironmentDeathTest, BrokenInvariantsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::function<void(FakeEnvironment&)> statement;
    const char* pattern;
  } kCases[] = {
      {[](FakeEnvironment& e) { e.SendPacket(std::vector<uint8_t>{1}); },
       "CK_CHECK\\(remote_endpoint_.address\\) failed"},
      {[](FakeEnvironment& e) {
         e.set_remote_endpoint({IPAddress(10, 0, 0, 1), 0});
         e.SendPacket(std::vector<uint8_t>{1});
       },
       "CK_CHECK\\(\\(remote_endpoint_.port\\) != \\(0\\)\\) failed"},
      {[](FakeEnvironment& e) { e.ConsumeIncomingPackets(nullptr); },
       "CK_CHECK\\(packet_consumer\\) failed"},
      {[](FakeEnvironment& e) {
         static RecordingConsumer a, b;
         e.ConsumeIncomingPackets(&a);
         e.ConsumeIncomingPackets(&b);
       },
       "CK_CHECK\\(!packet_consumer_\\) failed"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(
        {
          FakeClock clock;
          FakeTaskRunner runner(&clock);
          FakeEnvironment environment(&FakeClock::now, runner);
          c.statement(environment);
        },
        c.pattern);
  }
}

TEST_F(EnvironmentUnitTest, FakeEnvironmentRecordsSendsAndDeliversDatagrams) {
  FakeEnvironment environment(&FakeClock::now, runner_);
  EXPECT_TRUE(environment.HasBoundSocket());
  EXPECT_TRUE(FakeEnvironment(&FakeClock::now, runner_, false).HasBoundSocket() == false);
  const IPEndpoint receiver{IPAddress(192, 168, 1, 20), 6000};
  environment.set_remote_endpoint(receiver);
  environment.SendPacket(std::vector<uint8_t>{1, 2, 3}, {2, 77});
  ASSERT_EQ(environment.sent_packets().size(), 1u);
  EXPECT_EQ(environment.sent_packets()[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(environment.sent_packets()[0].destination, receiver);
  EXPECT_EQ(environment.sent_packets()[0].metadata.stream_type, 2);
  EXPECT_EQ(environment.sent_packets()[0].metadata.metadata, 77u);
  EXPECT_EQ(environment.TakeSentPackets().size(), 1u);
  EXPECT_TRUE(environment.sent_packets().empty());

  RecordingConsumer consumer;
  StderrCapture capture;
  environment.DeliverPacket(receiver, {9});  // No consumer: dropped.
  environment.DeliverReadError(Error(Error::Code::kSocketReadFailure, "x"));
  environment.ConsumeIncomingPackets(&consumer);
  EXPECT_TRUE(environment.has_packet_consumer());
  clock_.Advance(milliseconds(7));
  environment.DeliverPacket(receiver, {4, 5});
  environment.DeliverReadError(Error(Error::Code::kTransient));
  const std::string quiet = capture.Stop();
  EXPECT_EQ(quiet, "");
  ASSERT_EQ(consumer.deliveries().size(), 1u);
  EXPECT_EQ(consumer.deliveries()[0].source, receiver);
  EXPECT_EQ(consumer.deliveries()[0].arrival, FakeClock::now());
  EXPECT_EQ(consumer.deliveries()[0].bytes, (std::vector<uint8_t>{4, 5}));

  StderrCapture error_capture;
  environment.DeliverReadError(Error(Error::Code::kSocketReadFailure, "bad"));
  EXPECT_NE(error_capture.Stop().find(
                "] For UDP socket bound to 0.0.0.0:0: Failure: SocketReadFailure = \"bad\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace castkit
