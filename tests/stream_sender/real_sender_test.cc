// The streaming-sender handle over the real flat library, against the
// independent test receiver on loopback: the OFFER and the negotiation as
// events, frames intact, the queue closing on release, and a new sender
// right after the previous one was let go on another thread.
#include "core/stream_sender.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using cast_test_peer::TestStreamingReceiver;

constexpr VideoParams kParams{1920, 1080, 8000000, 30, 1};
constexpr const char* kWebrtc = "urn:x-cast:com.google.cast.webrtc";

// Waits for the next event of the queue, for a bounded time.
std::optional<SenderEvent> next_event(base::Receiver<SenderEvent>& events, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = events.try_recv()) return e;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(RealStreamSender, AHostNameIsRefusedAndLeavesNoSender) {
  auto refused = StreamSenderHandle::create("receiver.local", "sender-0", "web-5", kParams);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "vorlacast_caststream_sender_create failed (invalid remote_ip?)");
  auto created = StreamSenderHandle::create("127.0.0.1", "sender-0", "web-5", kParams, flat_sender_api(), 0ms);
  ASSERT_TRUE(created) << created.error().long_form();
}

TEST(RealStreamSender, NegotiatesCarriesFramesAndClosesItsQueueOnRelease) {
  TestStreamingReceiver receiver;
  auto created = StreamSenderHandle::create("127.0.0.1", "sender-0", "web-5", kParams);
  ASSERT_TRUE(created) << created.error().long_form();
  auto& handle = created->handle;
  handle->negotiate();
  auto offer = next_event(created->events);
  ASSERT_TRUE(offer);
  auto* message = std::get_if<SenderEvent::Message>(&offer->value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->destination_id, "web-5");
  auto answer = receiver.AnswerOffer(message->body);
  ASSERT_TRUE(answer) << message->body;
  handle->on_message("web-5", kWebrtc, *answer);
  auto negotiated = next_event(created->events);
  ASSERT_TRUE(negotiated);
  EXPECT_TRUE(std::holds_alternative<SenderEvent::Negotiated>(negotiated->value));

  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> bytes(3000 + i * 100, static_cast<uint8_t>(i));
    ASSERT_TRUE(handle->enqueue_frame(bytes, i == 0, 1000000 + i * 33333));
    sent.push_back(std::move(bytes));
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(receiver.WaitForFrames(10, 5s)) << receiver.frames().size();
  auto frames = receiver.frames();
  for (const auto& frame : frames) {
    ASSERT_LT(frame.frame_id, 10);
    EXPECT_EQ(frame.data, sent[frame.frame_id]) << frame.frame_id;
  }

  // Release from another thread; the queue ends after what was queued.
  std::thread([h = std::move(handle)]() mutable { h.reset(); }).join();
  while (auto e = created->events.try_recv()) {
  }
  EXPECT_FALSE(created->events.blocking_recv());
}

TEST(RealStreamSender, ANewSenderRightAfterTheLastHolderLetGoOnAnotherThread) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = StreamSenderHandle::create("127.0.0.1", "sender-0", "web-5", kParams);
    ASSERT_TRUE(first) << first.error().long_form();
    first->handle->negotiate();
    // The last holder lets go on its own thread, as a session thread does;
    // the next create comes at once, without waiting for that thread.
    std::thread releaser([h = std::move(first->handle)]() mutable { h.reset(); });
    auto second = StreamSenderHandle::create("127.0.0.1", "sender-0", "web-6", kParams);
    releaser.join();
    ASSERT_TRUE(second) << second.error().long_form();
  }
}

}  // namespace
}  // namespace core
