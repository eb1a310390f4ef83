// The streaming-sender handle over a scripted flat library: what each
// callback queues, the release order (destroy first, then the queue closes),
// release from any thread, a queue whose reader has gone, and the one-sender
// rule kept by create's bounded wait.
#include "core/stream_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "tests/stream_sender/fake_flat_sender.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using vorlacast_test::FakeFlatSender;

constexpr VideoParams kParams{1920, 1080, 8000000, 30, 1};

StreamSenderHandle::Created create_fake(std::chrono::milliseconds wait = kPreviousSenderWait) {
  auto created = StreamSenderHandle::create("10.77.0.2", "sender-0", "web-5", kParams, FakeFlatSender::api(), wait);
  EXPECT_TRUE(created) << created.error().long_form();
  return std::move(*created);
}

TEST(StreamSenderHandle, CreatePassesTheAddressIdsAndVideoParams) {
  FakeFlatSender fake;
  auto created = create_fake();
  EXPECT_EQ(fake.created_with(), "10.77.0.2 sender-0 web-5 1920x1080 8000000 30/1");
  created.handle->negotiate();
  created.handle->on_message("web-5", "urn:x-cast:com.google.cast.webrtc", "{\"type\":\"ANSWER\"}");
  EXPECT_EQ(fake.messages_in(), std::vector<std::string>{"web-5|urn:x-cast:com.google.cast.webrtc|{\"type\":\"ANSWER\"}"});
  // The refusal callback is in place before the OFFER can leave.
  EXPECT_EQ(fake.call_names(),
            (std::vector<std::string>{"create", "set_negotiation_failed_fn", "negotiate", "on_message"}));
}

TEST(StreamSenderHandle, EachCallbackQueuesOneEvent) {
  struct Case {
    const char* name;
    std::function<void(FakeFlatSender&)> fire;
    SenderEvent expected;
  };
  const std::string invalid_utf8 = std::string("a\xff") + "b\xc3";
  const std::vector<Case> cases = {
      {"message", [](FakeFlatSender& f) { f.fire_message("web-5", "urn:x-cast:com.google.cast.webrtc", "{\"a\":1}"); },
       {SenderEvent::Message{"web-5", "{\"a\":1}"}}},
      // The namespace never reaches the event.
      {"message on another namespace", [](FakeFlatSender& f) { f.fire_message("web-5", "urn:x-cast:other", "{\"a\":1}"); },
       {SenderEvent::Message{"web-5", "{\"a\":1}"}}},
      {"message with invalid UTF-8", [&](FakeFlatSender& f) { f.fire_message(invalid_utf8, "ns", invalid_utf8); },
       {SenderEvent::Message{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
      {"empty message", [](FakeFlatSender& f) { f.fire_message({}, {}, {}); }, {SenderEvent::Message{"", ""}}},
      {"negotiated", [](FakeFlatSender& f) { f.fire_negotiated(); }, {SenderEvent::Negotiated{}}},
      {"error", [](FakeFlatSender& f) { f.fire_error("Timeout waiting for ANSWER"); },
       {SenderEvent::Error{"Timeout waiting for ANSWER"}}},
      {"error with invalid UTF-8", [&](FakeFlatSender& f) { f.fire_error(invalid_utf8); },
       {SenderEvent::Error{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
      {"picture lost", [](FakeFlatSender& f) { f.fire_picture_lost(); }, {SenderEvent::PictureLost{}}},
      {"negotiation failed", [](FakeFlatSender& f) { f.fire_negotiation_failed("Derived an invalid SessionConfig"); },
       {SenderEvent::NegotiationFailed{"Derived an invalid SessionConfig"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlatSender fake;
    auto created = create_fake();
    // Callbacks come from the sender's own thread.
    std::thread([&] { c.fire(fake); }).join();
    auto event = created.events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, c.expected);
    EXPECT_FALSE(created.events.try_recv());
  }
}

TEST(StreamSenderHandle, DestroyRunsBeforeTheQueueClosesAndLateEventsAreKept) {
  FakeFlatSender fake;
  auto created = create_fake();
  // The sender may still call back while it is being destroyed.
  fake.during_destroy = [&] {
    std::this_thread::sleep_for(100ms);
    fake.fire_error("last words");
  };
  // A reader blocked on the queue before the release.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<SenderEvent> got;
    while (auto e = created.events.blocking_recv()) got.push_back(std::move(*e));
    // Woken by the close, which must come only after destroy returned.
    auto names = fake.call_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "destroy returns"), names.end());
    return got;
  });
  fake.fire_message("web-5", "ns", "first");
  fake.fire_picture_lost();
  std::this_thread::sleep_for(20ms);
  created.handle.reset();
  auto got = reader.get();
  EXPECT_EQ(got, (std::vector<SenderEvent>{{SenderEvent::Message{"web-5", "first"}},
                                           {SenderEvent::PictureLost{}},
                                           {SenderEvent::Error{"last words"}}}));
  EXPECT_EQ(fake.call_names(),
            (std::vector<std::string>{"create", "set_negotiation_failed_fn", "destroy begins", "destroy returns"}));
  EXPECT_EQ(fake.live(), 0);
}

TEST(StreamSenderHandle, TheLastHolderDestroysTheSenderOnItsOwnThread) {
  FakeFlatSender fake;
  auto created = create_fake();
  std::shared_ptr<StreamSenderHandle> second = created.handle;
  created.handle.reset();
  EXPECT_EQ(fake.live(), 1);  // still held
  std::thread::id releasing;
  std::thread([&] {
    releasing = std::this_thread::get_id();
    second.reset();
  }).join();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].name, "destroy begins");
  EXPECT_EQ(calls[2].thread, releasing);
  EXPECT_FALSE(created.events.blocking_recv());  // closed
}

TEST(StreamSenderHandle, EventsWithoutAReaderAreDropped) {
  FakeFlatSender fake;
  auto created = create_fake();
  { auto gone = std::move(created.events); }
  fake.fire_message("web-5", "ns", "nobody listens");
  fake.fire_negotiated();
  fake.fire_error("nobody");
  fake.fire_picture_lost();
  created.handle.reset();
  EXPECT_EQ(fake.live(), 0);
}

TEST(StreamSenderHandle, ARefusedCreateLeavesNothingBehind) {
  FakeFlatSender fake;
  fake.refuse_create = true;
  auto refused = StreamSenderHandle::create("receiver.local", "sender-0", "web-5", kParams, FakeFlatSender::api(), 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), std::vector<std::string>{"vorlacast_caststream_sender_create failed (invalid remote_ip?)"});
  // No sender is left, so the next create needs no wait at all.
  fake.refuse_create = false;
  auto created = StreamSenderHandle::create("10.77.0.2", "sender-0", "web-5", kParams, FakeFlatSender::api(), 0ms);
  EXPECT_TRUE(created);
}

TEST(StreamSenderHandle, CreateWaitsForThePreviousSenderToBeDestroyed) {
  FakeFlatSender fake;
  auto first = create_fake();
  // While the first exists, a create that may wait only briefly fails.
  auto refused = StreamSenderHandle::create("10.77.0.2", "sender-0", "web-5", kParams, FakeFlatSender::api(), 200ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "previous Cast Streaming session is still shutting down");
  // The flat create was not called again.
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"create", "set_negotiation_failed_fn"}));

  // The first is released on another thread, slowly, while a second create
  // waits: the second reaches the flat library only after destroy returned.
  fake.during_destroy = [] { std::this_thread::sleep_for(300ms); };
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first.handle.reset();
  });
  auto second = StreamSenderHandle::create("10.77.0.2", "sender-0", "web-5", kParams, FakeFlatSender::api());
  releaser.join();
  ASSERT_TRUE(second) << second.error().long_form();
  EXPECT_EQ(fake.call_names(),
            (std::vector<std::string>{"create", "set_negotiation_failed_fn", "destroy begins", "destroy returns",
                                      "create", "set_negotiation_failed_fn"}));
  EXPECT_EQ(fake.live(), 1);
}

TEST(StreamSenderHandle, OperationsReachTheFlatLibrary) {
  FakeFlatSender fake;
  auto created = create_fake();
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65};
  EXPECT_FALSE(created.handle->enqueue_frame(bytes, true, 7));  // not negotiated
  fake.negotiated = true;
  EXPECT_TRUE(created.handle->enqueue_frame(bytes, true, 7));
  ASSERT_EQ(fake.frames().size(), 1u);
  EXPECT_EQ(fake.frames()[0].data, bytes);
  EXPECT_TRUE(fake.frames()[0].key);
  EXPECT_EQ(fake.frames()[0].capture_time_us, 7u);
  EXPECT_TRUE(created.handle->needs_keyframe());
  fake.keyframe_wanted = 0;
  EXPECT_FALSE(created.handle->needs_keyframe());
  fake.bandwidth_bps = 1234567;
  EXPECT_EQ(created.handle->bandwidth(), 1234567);
}

}  // namespace
}  // namespace core
