// No exception crosses the flat interface: with one allocation made to fail
// (by a replaced operator new), every function of the interface returns with
// its failure answer (null, -1) or carries on, the process lives, and the
// next sender works. A failed create tears down what it built on the
// task-runner thread before the platform stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caststream/caststream.h"
#include "tests/caststream/failing_allocator.h"
#include "tests/caststream/flat_interface_harness.h"
#include "tests/peers/cast_streaming_receiver/streaming_receiver.h"

namespace {

using cast_test_peer::TestStreamingReceiver;
using namespace caststream_test;

// A sender that can be created and destroyed from scratch works.
void ExpectAFreshSenderWorks() {
  CallbackLog log;
  CastStreamSender* sender = Create(&log);
  ASSERT_NE(sender, nullptr);
  vorlacast_caststream_sender_negotiate(sender);
  EXPECT_TRUE(log.WaitFor([](CallbackLog& l) { return !l.messages.empty(); }));
  vorlacast_caststream_sender_destroy(sender);
}

// Fails the n-th allocation of create, for every n that create reaches (the
// sweep ends at the first n beyond create's allocations), on any thread:
// the caller's (handle, platform, threads), the task-runner thread's
// (environment, socket, bridge, session) and the networking thread's.
TEST(FlatInterfaceFailureTest, CreateSurvivesEveryFailedAllocation) {
  int created = 0, refused = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    CallbackLog log;
    FailingAllocator::Arm({.nth = n, .threads = FailingAllocator::kAnyThread});
    CastStreamSender* sender = Create(&log);
    FailingAllocator::Disarm();
    const bool failed_one = FailingAllocator::failures() > 0;
    if (sender) {
      ++created;
      vorlacast_caststream_sender_destroy(sender);
    } else {
      ++refused;
      ASSERT_TRUE(failed_one) << "create refused without a failed allocation";
    }
    // Nothing of the failed sender is left: the slot and the platform are
    // free again.
    ExpectAFreshSenderWorks();
    if (!failed_one) break;
    ASSERT_LT(n, 100000) << "create never stops allocating";
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(created, 0);
}

// Fails the n-th allocation of destroy: it still tears everything down and
// returns, and the next sender works.
TEST(FlatInterfaceFailureTest, DestroySurvivesEveryFailedAllocation) {
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    CallbackLog log;
    CastStreamSender* sender = Create(&log);
    ASSERT_NE(sender, nullptr);
    vorlacast_caststream_sender_negotiate(sender);
    ASSERT_TRUE(log.WaitFor([](CallbackLog& l) { return !l.messages.empty(); }));
    FailingAllocator::Arm({.nth = n, .threads = FailingAllocator::kAnyThread});
    vorlacast_caststream_sender_destroy(sender);
    FailingAllocator::Disarm();
    const bool failed_one = FailingAllocator::failures() > 0;
    ExpectAFreshSenderWorks();
    if (!failed_one) break;
    ASSERT_LT(n, 100000) << "destroy never stops allocating";
  }
}

class FlatInterfaceFrameFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = Create(&log_);
    ASSERT_NE(sender_, nullptr);
    std::string why;
    ASSERT_TRUE(NegotiateWith(sender_, &log_, &receiver_, &why)) << why;
  }
  void TearDown() override { vorlacast_caststream_sender_destroy(sender_); }

  int32_t Enqueue(size_t size, bool key) { return Enqueue(FrameBytes(size, 1), key); }
  int32_t Enqueue(const std::vector<uint8_t>& bytes, bool key) {
    capture_us_ += 33333;
    return vorlacast_caststream_sender_enqueue_frame(sender_, bytes.data(), bytes.size(),
                                                     key ? 1 : 0, capture_us_);
  }

  CallbackLog log_;
  TestStreamingReceiver receiver_;
  CastStreamSender* sender_ = nullptr;
  uint64_t capture_us_ = 1000000;
};

// A frame whose copy (on the caller's thread) or whose encryption (on the
// task-runner thread) finds no memory is lost, never the process: the
// sender then wants a key frame and holds back the frames that depend on
// the lost one until it comes.
TEST_F(FlatInterfaceFrameFailureTest, AFrameWithoutMemoryIsLostAndAKeyFrameRequested) {
  constexpr size_t kBig = 3 * 1024 * 1024 / 2;
  struct Case {
    const char* where;
    FailingAllocator::Threads threads;
    int32_t enqueue_result;
  };
  const std::vector<Case> cases = {
      {"copy on the caller's thread", FailingAllocator::kArmingThread, -1},
      {"encryption on the task-runner thread", FailingAllocator::kAllButArmingThread, 0},
  };
  ASSERT_EQ(Enqueue(20000, true), 0);
  ASSERT_TRUE(receiver_.WaitForFrames(1, 5s));
  const std::vector<uint8_t> big = FrameBytes(kBig, 2);  // made before arming
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 0; }));
    const size_t before = receiver_.frames().size();
    FailingAllocator::Arm({.nth = 1, .threads = c.threads, .min_size = 1024 * 1024});
    EXPECT_EQ(Enqueue(big, false), c.enqueue_result);
    EXPECT_TRUE(PollUntil([&] { return FailingAllocator::failures() == 1; }));
    EXPECT_TRUE(PollUntil([&] { return vorlacast_caststream_sender_needs_keyframe(sender_) == 1; }));
    FailingAllocator::Disarm();
    // A frame that depends on the lost one is held back; a key frame goes.
    EXPECT_EQ(Enqueue(4000, false), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver_.frames().size(), before);
    EXPECT_EQ(Enqueue(20000, true), 0);
    ASSERT_TRUE(receiver_.WaitForFrames(before + 1, 5s));
    EXPECT_TRUE(receiver_.frames().back().key_frame);
  }
}

// A message or a negotiation that cannot be posted is dropped; the calls
// return and the session goes on.
TEST_F(FlatInterfaceFrameFailureTest, MessagesWithoutMemoryAreDropped) {
  FailingAllocator::Arm({.nth = 1, .threads = FailingAllocator::kArmingThread});
  Deliver(sender_, "{}");
  FailingAllocator::Disarm();
  EXPECT_EQ(FailingAllocator::failures(), 1);
  FailingAllocator::Arm({.nth = 1, .threads = FailingAllocator::kArmingThread});
  vorlacast_caststream_sender_negotiate(sender_);
  FailingAllocator::Disarm();
  EXPECT_EQ(FailingAllocator::failures(), 1);
  // Still working: a malformed message is reported, a frame arrives.
  Deliver(sender_, "[1]");
  EXPECT_TRUE(log_.WaitFor([](CallbackLog& l) { return !l.errors.empty(); }));
  EXPECT_EQ(Enqueue(20000, true), 0);
  EXPECT_TRUE(receiver_.WaitForFrames(1, 5s));
}

}  // namespace
