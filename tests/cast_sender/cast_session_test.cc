// CastSession against the fake Cast receiver: open, launch failures, time
// limits, the io thread's traffic both ways, stop and the receiver's endings.
#include "core/cast_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/base/log_capture.h"
#include "tests/peers/fake_cast_receiver/fake_cast_receiver.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using fake_cast::FakeCastReceiver;

constexpr const char* kWebrtc = "urn:x-cast:com.google.cast.webrtc";
constexpr const char* kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
constexpr const char* kConnection = "urn:x-cast:com.google.cast.tp.connection";
constexpr const char* kReceiver = "urn:x-cast:com.google.cast.receiver";

const castwire::CastApp kMirroring = castwire::CastApp::custom("0F5096E8");

CastSessionLimits fast_limits() {
  CastSessionLimits l;
  l.connect = 2s;
  l.open = 2s;
  l.stop = 1s;
  l.io = 2s;
  return l;
}

base::Result<CastSession> open(FakeCastReceiver& fake, CastSessionLimits limits = fast_limits()) {
  return CastSession::open("Test TV", "127.0.0.1", fake.port(), kMirroring, limits);
}

TEST(CastSession, OpenWritesConnectLaunchConnectAndStopWritesStopThenClose) {
  FakeCastReceiver fake;
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  EXPECT_EQ(session->transport_id, "web-5");
  EXPECT_EQ(session->commands.transport_id(), "web-5");

  auto opened = fake.wait_received(3);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].ns, kConnection);
  EXPECT_EQ(opened[0].dst, "receiver-0");
  EXPECT_EQ(opened[0].payload, R"({"type":"CONNECT","userAgent":"CastWire"})");
  EXPECT_EQ(opened[1].ns, kReceiver);
  EXPECT_EQ(opened[1].payload, R"({"requestId":1,"type":"LAUNCH","appId":"0F5096E8"})");
  EXPECT_EQ(opened[2].ns, kConnection);
  EXPECT_EQ(opened[2].dst, "web-5");
  for (const auto& m : opened) EXPECT_EQ(m.src, "sender-0");

  auto stopped = session->stop();
  ASSERT_TRUE(stopped) << stopped.error().long_form();
  // The stop returns only after STOP and CLOSE are on the wire.
  auto all = fake.wait_received(5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].payload, R"({"requestId":2,"type":"STOP","sessionId":"sess-1"})");
  EXPECT_EQ(all[4].ns, kConnection);
  EXPECT_EQ(all[4].dst, "web-5");
  EXPECT_EQ(all[4].payload, R"({"type":"CLOSE","userAgent":"CastWire"})");

  auto end = session->ended.blocking_recv();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, CastSessionEnd::Reason::Stopped);
  EXPECT_FALSE(session->app_messages.blocking_recv());
  EXPECT_TRUE(fake.wait_closed());
  // A stopped session needs no second stop; a send finds the thread gone.
  EXPECT_TRUE(session->stop());
  auto sent = session->send_raw_message(kWebrtc, "{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().outermost(), "cast session io thread has already ended");
}

TEST(CastSession, OpenFailuresCarryTheirContexts) {
  struct Case {
    std::vector<std::string> options;
    std::string outer;
    std::string cause;  // a prefix of the cause
  };
  const std::string launch_ctx = R"(failed to launch app Custom("0F5096E8"))";
  const Case cases[] = {
      {{"--launch", "error"}, launch_ctx, "an internal error occurred, Could not run application (NOT_ALLOWED)."},
      {{"--launch", "error-no-reason"}, launch_ctx, "an internal error occurred, Could not run application (Unknown)."},
      // An application without a transport id cannot be addressed.
      {{"--launch", "no-transport"}, launch_ctx, "an internal error occurred, Could not run application (Unknown)."},
      {{"--launch", "silent"}, launch_ctx, "timed out"},
      {{"--no-handshake"}, "failed to open the receiver-0 connection", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    FakeCastReceiver fake(c.options);
    CastSessionLimits limits = fast_limits();
    limits.open = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto session = open(fake, limits);
    ASSERT_FALSE(session);
    ASSERT_EQ(session.error().chain().size(), 2u) << session.error().long_form();
    EXPECT_EQ(session.error().chain()[0], c.outer);
    EXPECT_EQ(session.error().chain()[1].rfind(c.cause, 0), 0u) << session.error().chain()[1];
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(CastSession, LaunchPicksTheLaunchedApplication) {
  FakeCastReceiver fake({"--launch", "other-first"});
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  EXPECT_EQ(session->transport_id, "web-5");
}

TEST(CastSession, ConnectFailuresNameTheDevice) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  uint16_t port = ntohs(a.sin_port);
  auto refused = CastSession::open("Test TV", "127.0.0.1", port, kMirroring, fast_limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "failed to connect to Test TV (127.0.0.1:" + std::to_string(port) + ")");
  EXPECT_EQ(refused.error().chain()[1], "Connection refused (os error 111)");

  auto bad_name = CastSession::open("Test TV", "bad host!", 8009, kMirroring, fast_limits());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().chain()[1], "invalid dns name");
}

TEST(CastSession, QueuedRawMessageLeavesAtOnceWhileTheReceiverIsSilent) {
  FakeCastReceiver fake({"--answer"});
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  fake.wait_received(3);
  // Let the io thread settle into its wait on the silent receiver.
  std::this_thread::sleep_for(100ms);
  const std::string offer = R"({"type":"OFFER","seqNum":7,"offer":{}})";
  auto sent = session->send_raw_message(kWebrtc, offer);
  ASSERT_TRUE(sent) << sent.error().long_form();
  auto all = fake.wait_received(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].ns, kWebrtc);
  EXPECT_EQ(all[3].src, "sender-0");
  EXPECT_EQ(all[3].dst, "web-5");
  EXPECT_EQ(all[3].payload, offer);
  // The ANSWER comes back as an application message, unchanged.
  auto answer = session->app_messages.blocking_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->source_id, "web-5");
  EXPECT_EQ(answer->namespace_, kWebrtc);
  EXPECT_NE(answer->payload.find("\"ANSWER\""), std::string::npos);
}

TEST(CastSession, HeartbeatAndApplicationMessages) {
  FakeCastReceiver fake({"--ping-before-launch-reply"});
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  // The PING parked during the launch is answered by the io thread.
  auto first = fake.wait_received(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].ns, kHeartbeat);
  EXPECT_EQ(first[3].dst, "receiver-0");
  EXPECT_EQ(first[3].payload, R"({"type":"PONG"})");

  fake.command("ping web-5");
  fake.command("binary urn:x-cast:com.google.cast.webrtc web-5");
  fake.command("send urn:x-cast:com.google.cast.tp.heartbeat receiver-0 {not json");
  fake.command("close-platform");
  fake.command(R"(send urn:x-cast:com.google.cast.webrtc web-5 {"type":"ANSWER","seqNum":1})");
  // Binary application messages are dropped, so the text one comes first.
  auto m = session->app_messages.blocking_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, R"({"type":"ANSWER","seqNum":1})");
  // A PING from the application is answered to receiver-0 too; the bad JSON
  // and the platform's CLOSE left the session running.
  fake.command("ping");
  auto all = fake.wait_received(6);
  ASSERT_EQ(all.size(), 6u);
  for (size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(all[i].payload, R"({"type":"PONG"})");
    EXPECT_EQ(all[i].dst, "receiver-0");
  }
  EXPECT_TRUE(session->send_raw_message(kWebrtc, "{}"));
}

TEST(CastSession, ReceiverEndingsEndTheIoThread) {
  struct Case {
    const char* command;
    CastSessionEnd::Reason reason;
    const char* logged;  // the start of the debug line of the end
  };
  const Case cases[] = {
      {"close-app", CastSessionEnd::Reason::ReceiverClosed,
       "DEBUG vorlacast_core::cast_sender: cast session io loop ending: the receiver closed the application connection"},
      {"abort", CastSessionEnd::Reason::ReceiveFailed,
       "DEBUG vorlacast_core::cast_sender: cast session io loop ending: receive error error="},
      // a frame longer than 1 MiB
      {"raw 00100001", CastSessionEnd::Reason::ReceiveFailed,
       "DEBUG vorlacast_core::cast_sender: cast session io loop ending: receive error error=frame length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    base::testing::LogCapture logs("vorlacast_core::cast_sender=debug");
    FakeCastReceiver fake;
    auto session = open(fake);
    ASSERT_TRUE(session) << session.error().long_form();
    fake.wait_received(3);
    fake.command(c.command);
    auto end = session->ended.blocking_recv();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_TRUE(logs.contains({c.logged}));
    EXPECT_FALSE(session->app_messages.blocking_recv());
    auto sent = session->send_raw_message(kWebrtc, "{}");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), "cast session io thread has already ended");
    EXPECT_TRUE(session->stop());
    EXPECT_TRUE(fake.wait_closed());
  }
}

TEST(CastSession, StopFailures) {
  struct Case {
    const char* stop;
    std::string cause;
  };
  const Case cases[] = {
      {"invalid", "an internal error occurred, Invalid request (INVALID_SESSION_ID)."},
      {"silent", "timed out reading from the receiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    FakeCastReceiver fake({"--stop", c.stop});
    CastSessionLimits limits = fast_limits();
    limits.stop = 300ms;
    auto session = open(fake, limits);
    ASSERT_TRUE(session) << session.error().long_form();
    auto stopped = session->stop();
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error().chain().size(), 2u);
    EXPECT_EQ(stopped.error().chain()[0], "failed to stop the receiver app");
    EXPECT_EQ(stopped.error().chain()[1], c.cause);
    // The CLOSE to the application still went out.
    auto all = fake.wait_received(5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[4].payload, R"({"type":"CLOSE","userAgent":"CastWire"})");
  }
}

TEST(CastSession, ReleasingEveryCommandSideEndsTheIoThread) {
  FakeCastReceiver fake;
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  CastCommandSide copy = session->commands;
  session->commands = CastCommandSide();
  EXPECT_TRUE(copy.send_raw_message(kWebrtc, "{}"));
  copy = CastCommandSide();
  auto end = session->ended.blocking_recv();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, CastSessionEnd::Reason::Released);
  EXPECT_TRUE(fake.wait_closed());
}

TEST(CastSession, Tls12OnlyReceiver) {
  FakeCastReceiver fake({"--tls-max", "1.2"});
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  EXPECT_TRUE(fake.wait_line([](const std::string& l) { return l == "CONNECTED TLSv1.2"; }, 5s));
  EXPECT_TRUE(session->stop());
}

}  // namespace
}  // namespace core
