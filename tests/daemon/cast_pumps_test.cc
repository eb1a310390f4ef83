// The Cast session's session pump and webrtc message forwarder between a
// real Cast control session (against the fake receiver) and a scripted
// streaming sender: the sender's messages on the wire, the negotiated flag,
// the receiver's messages into the sender, and how the end of the control
// session ends the mirroring session.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/cast_mirror.h"
#include "tests/base/log_capture.h"
#include "tests/daemon/cast_test_support.h"
#include "tests/peers/fake_cast_receiver/fake_cast_receiver.h"
#include "tests/stream_sender/fake_flat_sender.h"

namespace vorlacastd {
namespace {

using namespace std::chrono_literals;
using base::testing::LogCapture;
using cast_testing::eventually;
using cast_testing::fast_limits;
using fake_cast::FakeCastReceiver;
using vorlacast_test::FakeFlatSender;

constexpr const char* kRemoting = "urn:x-cast:com.google.cast.remoting";


core::CastSession open(FakeCastReceiver& fake) {
  auto session = core::CastSession::open("Test TV", "127.0.0.1", fake.port(),
                                         castwire::CastApp::custom(kMirroringAppId), fast_limits());
  EXPECT_TRUE(session) << session.error().long_form();
  return std::move(*session);
}


TEST(CastSessionPump, CarriesTheSendersEventsToTheReceiverAndTheFlag) {
  LogCapture logs("vorlacastd::cast_mirror=debug");
  FakeCastReceiver fake;
  core::CastSession session = open(fake);
  ASSERT_EQ(fake.wait_received(3).size(), 3u);  // CONNECT, LAUNCH, CONNECT

  auto [events_tx, events_rx] = base::unbounded_channel<core::SenderEvent>();
  auto negotiated = std::make_shared<NegotiationState>();
  std::thread pump([events = std::move(events_rx), side = session.commands, negotiated]() mutable {
    session_pump(std::move(events), std::move(side), std::move(negotiated));
  });

  // A destination other than the transport id still goes to the transport
  // id, on the webrtc namespace.
  ASSERT_TRUE(events_tx.try_send({core::SenderEvent::Message{"somebody-else", R"({"type":"OFFER","seqNum":1})"}}));
  ASSERT_TRUE(events_tx.try_send({core::SenderEvent::PictureLost{}}));
  ASSERT_TRUE(events_tx.try_send({core::SenderEvent::Error{"Timeout waiting for ANSWER"}}));
  EXPECT_FALSE(negotiated->negotiated());
  ASSERT_TRUE(events_tx.try_send({core::SenderEvent::Negotiated{}}));
  ASSERT_TRUE(eventually([&] { return negotiated->negotiated(); }));

  auto received = fake.wait_received(4);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[3].ns, kWebrtcNamespace);
  EXPECT_EQ(received[3].src, "sender-0");
  EXPECT_EQ(received[3].dst, "web-5");
  EXPECT_EQ(received[3].payload, R"({"type":"OFFER","seqNum":1})");
  EXPECT_TRUE(LogCapture::contains({"WARN vorlacastd::cast_mirror: Cast Streaming error",
                                    "message=Timeout waiting for ANSWER"}));
  EXPECT_TRUE(LogCapture::contains({"DEBUG vorlacastd::cast_mirror: receiver reported picture loss"}));

  // A send that fails (the session has ended) is logged, and the pump goes on.
  // Just after stop the io thread may still be on its way out: the message is
  // then refused as "cast session io thread ended before replying to
  // send_raw_message" instead of "... has already ended".
  ASSERT_TRUE(session.stop());
  ASSERT_TRUE(events_tx.try_send({core::SenderEvent::Message{"web-5", "{}"}}));
  ASSERT_TRUE(eventually([] {
    return LogCapture::contains({"WARN vorlacastd::cast_mirror: failed to send Cast Streaming message",
                                 "error=cast session io thread "});
  })) << testing::PrintToString(LogCapture::taken());
  // The pump ends when the queue closes.
  { auto closed = std::move(events_tx); }
  pump.join();
}

// A receiver that floods the webrtc namespace with invalid JSON, through the
// real streaming sender: the first error stays visible at WARN, the rest
// are counted at DEBUG, so the journal gets one line, not one per message.
TEST(CastSessionPump, AReceiverFloodOfBadMessagesIsLoggedOnce) {
  constexpr int kFlood = 40000;
  struct Case {
    const char* filter;
    size_t warn_lines;
    size_t debug_lines;  // at least this many
  };
  const std::vector<Case> cases = {
      {"info", 1, 0},
      {"vorlacastd::cast_mirror=debug", 1, 1000},
  };
  FakeCastReceiver fake;
  core::CastSession session = open(fake);
  ASSERT_EQ(fake.wait_received(3).size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    LogCapture logs(c.filter);
    auto created = core::StreamSenderHandle::create("127.0.0.1", kStreamSourceId, session.transport_id,
                                                    kCastVideoParams);
    ASSERT_TRUE(created) << created.error().long_form();
    auto negotiation = std::make_shared<NegotiationState>();
    std::thread pump([events = std::move(created->events), side = session.commands, negotiation]() mutable {
      session_pump(std::move(events), std::move(side), std::move(negotiation));
    });
    for (int i = 0; i < kFlood; ++i) created->handle->on_message(session.transport_id, kWebrtcNamespace, "{\"type\":");
    // The sender goes: every message handed over has been handled, the
    // queue closes and the pump ends.
    created->handle.reset();
    pump.join();

    size_t warn = 0, debug = 0, bytes = 0;
    for (const auto& line : LogCapture::taken()) {
      if (line.find("Cast Streaming error") == std::string::npos) continue;
      bytes += line.size();
      if (line.find(" WARN ") != std::string::npos) ++warn;
      if (line.find(" DEBUG ") != std::string::npos) ++debug;
    }
    EXPECT_EQ(warn, c.warn_lines);
    EXPECT_GE(debug, c.debug_lines);
    if (c.debug_lines == 0) {
      EXPECT_EQ(debug, 0u);
      EXPECT_LT(bytes, 1000u);
    } else {
      EXPECT_TRUE(LogCapture::contains({"DEBUG vorlacastd::cast_mirror: Cast Streaming error", "repeats="}));
    }
    std::printf("[ figures  ] %s: %zu WARN and %zu DEBUG lines, %zu bytes for %d invalid messages\n", c.filter,
                warn, debug, bytes, kFlood);
  }
  ASSERT_TRUE(session.stop());
}

// A forwarder running between a control session and a scripted sender.
struct ForwarderRun {
  FakeCastReceiver fake;
  FakeFlatSender flat;
  core::CastSession session;
  base::Receiver<SessionEnded> ended_rx;
  std::thread forwarder;

  ForwarderRun() : session(open(fake)) {
    auto [ended_tx, rx] = base::unbounded_channel<SessionEnded>();
    ended_rx = std::move(rx);
    auto created = core::StreamSenderHandle::create("127.0.0.1", kStreamSourceId, session.transport_id,
                                                    kCastVideoParams, FakeFlatSender::api(), 0ms);
    EXPECT_TRUE(created);
    forwarder = std::thread([messages = std::move(session.app_messages), ended = std::move(session.ended),
                             sender = std::move(created->handle), end = SessionEndOnce(SessionEndNotice(ended_tx, 9))]() mutable {
      webrtc_message_forwarder(std::move(messages), std::move(ended), std::move(sender), std::move(end));
    });
  }
  ~ForwarderRun() {
    if (forwarder.joinable()) forwarder.join();
  }
};

TEST(CastMessageForwarder, HandsOnlyWebrtcMessagesToTheSender) {
  ForwarderRun run;
  run.fake.command(std::string("send ") + kRemoting + R"( web-5 {"type":"RPC"})");
  run.fake.command(std::string("send ") + kWebrtcNamespace + R"( web-5 {"type":"ANSWER","seqNum":1})");
  // A namespace that only starts like the webrtc one is not it.
  run.fake.command(std::string("send ") + kWebrtcNamespace + R"(x web-5 {"type":"ANSWER"})");
  ASSERT_TRUE(eventually([&] { return !run.flat.messages_in().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.flat.messages_in(),
            std::vector<std::string>{std::string("web-5|") + kWebrtcNamespace + R"(|{"type":"ANSWER","seqNum":1})"});
  ASSERT_TRUE(run.session.stop());
  run.forwarder.join();
}

TEST(CastMessageForwarder, TheEndOfTheControlSessionEndsTheMirroringSession) {
  struct Case {
    const char* name;
    std::function<void(ForwarderRun&)> end;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"the receiver vanishes", [](ForwarderRun& r) { r.fake.command("abort"); }, true},
      {"the receiver closes the application", [](ForwarderRun& r) { r.fake.command("close-app"); }, true},
      {"stopped by the service", [](ForwarderRun& r) { ASSERT_TRUE(r.session.stop()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("vorlacastd::cast_mirror=info");
    ForwarderRun run;
    ASSERT_EQ(run.fake.wait_received(3).size(), 3u);
    c.end(run);
    auto notice = run.ended_rx.blocking_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->generation, 9u);
    // The forwarder was the sender's last holder: destroyed before the notice.
    auto calls = run.flat.call_names();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "destroy returns");
    run.forwarder.join();
    EXPECT_FALSE(run.ended_rx.try_recv());
    EXPECT_EQ(LogCapture::contains({"INFO vorlacastd::cast_mirror: Cast control session ended"}), c.logged);
  }
}

}  // namespace
}  // namespace vorlacastd
