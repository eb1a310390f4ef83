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

// Hostile receivers. Each table row is a peer behaviour with the bound the
// session must keep against it; the time bounds are generous on purpose.

const std::string kLaunchContext = R"(failed to launch app Custom("0F5096E8"))";
const std::string kParkedBytesError =
    "an internal error occurred, unrelated messages while waiting for the receiver's reply would hold more than "
    "4194304 bytes";
const std::string kParkedCountError =
    "an internal error occurred, too many unrelated messages while waiting for the receiver's reply";

// Waits until the io thread has handled everything the fake sent before: the
// fake pings, and the PONG comes back only after the io thread worked through
// what was queued ahead of the PING.
void sync_with_io_thread(FakeCastReceiver& fake) {
  size_t before = fake.received().size();
  ASSERT_TRUE(fake.command("ping", 60s));
  auto all = fake.wait_received(before + 1, 60s);
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all.back().payload, R"({"type":"PONG"})");
}

TEST(CastSession, FloodsDuringLaunchAndStopAreBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool stop;           // the flood comes before the STOP reply, else before the LAUNCH reply
    std::string outer;   // empty: succeeds
    std::string cause;
    size_t delivered;    // flood messages that come out as application messages afterwards
  };
  const Case cases[] = {
      {"launch, 3 messages of 1 MB", {"--flood-before-launch-reply", "3:1000000"}, false, "", "", 3},
      {"launch, 64 messages of 1 MB", {"--flood-before-launch-reply", "64:1000000"}, false, kLaunchContext,
       kParkedBytesError, 0},
      {"launch, 2000 small messages", {"--flood-before-launch-reply", "2000:10"}, false, kLaunchContext,
       kParkedCountError, 0},
      {"stop, 64 messages of 1 MB", {"--flood-before-stop-reply", "64:1000000"}, true,
       "failed to stop the receiver app", kParkedBytesError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCastReceiver fake(c.options);
    CastSessionLimits limits = fast_limits();
    limits.open = 60s;
    limits.stop = 60s;
    auto start = std::chrono::steady_clock::now();
    auto session = open(fake, limits);
    base::Result<void> outcome;
    if (!session) {
      outcome = base::fail(session.error());
    } else if (c.stop) {
      outcome = session->stop();
    }
    // The budget fails the wait long before the time limit would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    if (c.outer.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().long_form();
      for (size_t i = 0; i < c.delivered; ++i) {
        auto m = session->app_messages.blocking_recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload.rfind(R"({"type":"FLOOD","pad":"xxx)", 0), 0u);
        EXPECT_EQ(m->payload.size(), 1000000u + 25);
      }
      continue;
    }
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().chain().size(), 2u) << outcome.error().long_form();
    EXPECT_EQ(outcome.error().chain()[0], c.outer);
    EXPECT_EQ(outcome.error().chain()[1], c.cause);
    EXPECT_TRUE(fake.wait_closed(30s));
  }
}

TEST(CastSession, StopKeepsItsBoundFromTheCallersSide) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* command;  // sent to the fake before the stop
  };
  const Case cases[] = {
      // The io thread is held inside a frame that never completes.
      {"receiver stalled inside a frame", {}, "half 200000"},
      {"receiver that never answers the STOP", {"--stop", "silent"}, nullptr},
      {"receiver that floods instead of answering the STOP", {"--stop", "silent", "--flood-before-stop-reply",
                                                                "3:1000000"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCastReceiver fake(c.options);
    CastSessionLimits limits = fast_limits();
    limits.stop = 1s;
    limits.io = 120s;  // far beyond the stop: the frame's own limit must not be what ends the wait
    auto session = open(fake, limits);
    ASSERT_TRUE(session) << session.error().long_form();
    fake.wait_received(3);
    if (c.command) {
      ASSERT_TRUE(fake.command(c.command));
      // Give the io thread a moment to start on the frame (either way the bound holds).
      std::this_thread::sleep_for(200ms);
    }
    auto start = std::chrono::steady_clock::now();
    auto stopped = session->stop();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().outermost(), "failed to stop the receiver app") << stopped.error().long_form();
    // It waited for the receiver (the stop limit is 1 s), and not for the frame's own 120 s.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 6s);
  }
}

TEST(CastSession, UnreadQueuesKeepTheirBudget) {
  struct Case {
    const char* name;
    const char* flood;  // the fake's command
    bool app;           // the application-message queue, else the media replies
    bool release;       // the queue's receiver is released before the flood
    size_t most;        // values the queue may hold afterwards
    const char* logged; // the debug line of a drop, if any
  };
  const Case cases[] = {
      {"application messages", R"(flood 16 200000 urn:x-cast:com.google.cast.webrtc web-5 {"type":"FLOOD","pad":"PAD"})",
       true, false, 5, "dropping an application message: its reader has fallen behind"},
      {"media replies held unread",
       R"(flood 16 200000 urn:x-cast:com.google.cast.media web-5 {"type":"MEDIA_STATUS","status":[],"pad":"PAD"})",
       false, false, 1, "dropping a media reply: nothing reads the media replies"},
      {"media replies released",
       R"(flood 16 200000 urn:x-cast:com.google.cast.media web-5 {"type":"MEDIA_STATUS","status":[],"pad":"PAD"})",
       false, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs("vorlacast_core::cast_sender=debug");
    FakeCastReceiver fake;
    CastSessionLimits limits = fast_limits();
    limits.app_message_bytes = 1024 * 1024;
    limits.media_reply_bytes = 256 * 1024;
    auto session = open(fake, limits);
    ASSERT_TRUE(session) << session.error().long_form();
    fake.wait_received(3);
    if (c.release) session->media_replies = base::Receiver<castwire::MediaReply>();
    ASSERT_TRUE(fake.command(c.flood, 60s));
    sync_with_io_thread(fake);
    size_t held = 0, bytes = 0;
    if (c.app) {
      while (auto m = session->app_messages.try_recv()) {
        ++held;
        bytes += sizeof(CastAppMessage) + m->source_id.size() + m->namespace_.size() + m->payload.size();
      }
      EXPECT_LE(bytes, limits.app_message_bytes);
    } else {
      while (session->media_replies.try_recv()) ++held;
    }
    EXPECT_LE(held, c.most);
    if (c.logged) {
      EXPECT_GT(held, 0u);
      EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::cast_sender: ", c.logged, "dropped="}));
    }
    EXPECT_FALSE(logs.contains({"dropping"}) && !c.logged);
    // A reader that catches up gets messages again.
    if (c.app) {
      ASSERT_TRUE(fake.command(R"(send urn:x-cast:com.google.cast.webrtc web-5 {"type":"AFTER"})"));
      auto m = session->app_messages.blocking_recv();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->payload, R"({"type":"AFTER"})");
    }
    EXPECT_TRUE(session->stop());
  }
}

TEST(CastSession, UnreadableMessagesLogOnceAtWarnWithTheirTextCut) {
  base::testing::LogCapture logs("vorlacast_core::cast_sender=debug");
  FakeCastReceiver fake;
  auto session = open(fake);
  ASSERT_TRUE(session) << session.error().long_form();
  fake.wait_received(3);
  // Each message names a player state of 100,000 bytes, which the error repeats.
  ASSERT_TRUE(fake.command(
      R"(flood 200 100000 urn:x-cast:com.google.cast.media web-5 {"type":"MEDIA_STATUS","status":[{"mediaSessionId":1,"playbackRate":1,"playerState":"PAD","supportedMediaCommands":15}]})",
      60s));
  sync_with_io_thread(fake);
  size_t warn = 0, debug = 0;
  std::string first, last;
  for (const auto& line : logs.taken()) {
    if (line.find("skipping a message from the receiver that could not be read") == std::string::npos) continue;
    EXPECT_LT(line.size(), 1024u);
    if (line.find(" WARN ") != std::string::npos) ++warn, first = line;
    if (line.find("DEBUG ") != std::string::npos) ++debug, last = line;
  }
  EXPECT_EQ(warn, 1u);
  EXPECT_EQ(debug, 199u);
  EXPECT_NE(first.find("error=an internal error occurred, Unknown player state xxx"), std::string::npos) << first;
  EXPECT_NE(first.find("\xe2\x80\xa6 (100049 bytes) count=1"), std::string::npos) << first;
  EXPECT_NE(last.find("count=200"), std::string::npos) << last;
  // The session carries on.
  EXPECT_TRUE(session->send_raw_message(kWebrtc, "{}"));
  EXPECT_TRUE(session->stop());
}

TEST(CastSession, SilentReceiverEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool ends;
  };
  const Case cases[] = {
      {"receiver that sends nothing after the open", {}, true},
      {"receiver that pings every 100 ms", {"--ping-every", "0.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs("vorlacast_core::cast_sender=debug");
    FakeCastReceiver fake(c.options);
    CastSessionLimits limits = fast_limits();
    limits.silence = 1s;
    auto start = std::chrono::steady_clock::now();
    auto session = open(fake, limits);
    ASSERT_TRUE(session) << session.error().long_form();
    if (!c.ends) {
      std::this_thread::sleep_for(3s);
      EXPECT_FALSE(session->ended.try_recv());
      EXPECT_TRUE(session->stop());
      continue;
    }
    ASSERT_TRUE(session->ended.blocking_wait_until(start + 30s)) << "the silence went unnoticed";
    auto took = std::chrono::steady_clock::now() - start;
    auto end = session->ended.try_recv();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, CastSessionEnd::Reason::ReceiveFailed);
    EXPECT_EQ(end->detail, "nothing received from the receiver for 1000 ms");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(logs.contains({"DEBUG vorlacast_core::cast_sender: cast session io loop ending: receive error "
                               "error=nothing received from the receiver for 1000 ms"}));
    EXPECT_FALSE(session->app_messages.blocking_recv());
    EXPECT_TRUE(fake.wait_closed());
  }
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
