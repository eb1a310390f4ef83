// The networking thread's waiter: which handles it serves, in what order,
// and the deletion handshake. A scripted AwaitReadyHandles stands in for
// poll() except where the real one is the point.
#include "castkit/platform/impl/socket_handle_waiter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <future>
#include <thread>
#include <vector>

#include "tests/castkit_testing/fake_clock.h"

namespace castkit {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;

class ScriptedWaiter : public SocketHandleWaiter {
 public:
  ScriptedWaiter() : SocketHandleWaiter(&FakeClock::now) {}

  // What the next waits report ready: descriptors.
  std::vector<int> ready_fds;
  Error next_error = Error::None();
  std::vector<std::vector<HandleWithFlags>> waits;  // What each wait saw.
  std::vector<Clock::duration> timeouts;            // and for how long
  std::function<void()> during_wait;

 protected:
  ErrorOr<std::vector<HandleWithFlags>> AwaitReadyHandles(
      std::vector<HandleWithFlags> handles, Clock::duration timeout) override {
    waits.push_back(handles);
    timeouts.push_back(timeout);
    if (during_wait) during_wait();
    if (!next_error.ok()) return next_error;
    std::vector<HandleWithFlags> ready;
    for (const HandleWithFlags& h : handles) {
      for (int fd : ready_fds) {
        if (h.handle.get().fd == fd) ready.push_back({h.handle, kReadable});
      }
    }
    if (ready.empty()) return Error(Error::Code::kTransient);
    return ready;
  }
};

class RecordingSubscriber : public SocketHandleWaiter::Subscriber {
 public:
  void ProcessReadyHandle(SocketHandleWaiter::SocketHandleRef handle,
                          uint32_t flags) override {
    served.push_back(handle.get().fd);
    last_flags = flags;
    if (on_serve) on_serve(handle.get().fd);
  }
  bool HasPendingWrite(SocketHandleWaiter::SocketHandleRef) override {
    return pending_write;
  }
  bool HasReadRoom(SocketHandleWaiter::SocketHandleRef handle) override {
    return !read_full.count(handle.get().fd);
  }

  std::vector<int> served;
  uint32_t last_flags = 0;
  bool pending_write = false;
  std::set<int> read_full;  // descriptors whose reader has no room
  std::function<void(int)> on_serve;
};

class SocketHandleWaiterTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  ScriptedWaiter waiter_;
  RecordingSubscriber subscriber_;
  SocketHandle a_{10};
  SocketHandle b_{11};
};

TEST_F(SocketHandleWaiterTest, NothingSubscribedIsTransient) {
  EXPECT_EQ(waiter_.ProcessHandles(milliseconds(50)).code(), Error::Code::kTransient);
  EXPECT_TRUE(waiter_.waits.empty());
}

TEST_F(SocketHandleWaiterTest, FailuresAndTimeOutsPassThrough) {
  waiter_.Subscribe(&subscriber_, a_, SocketHandleWaiter::kReadable);
  EXPECT_EQ(waiter_.ProcessHandles(milliseconds(50)).code(), Error::Code::kTransient);
  waiter_.next_error = Error(Error::Code::kIOFailure);
  EXPECT_EQ(waiter_.ProcessHandles(milliseconds(50)).code(), Error::Code::kIOFailure);
  EXPECT_TRUE(subscriber_.served.empty());
}

TEST_F(SocketHandleWaiterTest, SecondSubscriptionOfADescriptorChangesNothing) {
  RecordingSubscriber other;
  waiter_.Subscribe(&subscriber_, a_, SocketHandleWaiter::kReadable);
  SocketHandle same_fd{10};
  waiter_.Subscribe(&other, same_fd,
                    SocketHandleWaiter::kReadable | SocketHandleWaiter::kWritable);
  waiter_.ready_fds = {10};
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  ASSERT_EQ(waiter_.waits.size(), 1u);
  ASSERT_EQ(waiter_.waits[0].size(), 1u);
  EXPECT_EQ(waiter_.waits[0][0].flags, SocketHandleWaiter::kReadable);
  EXPECT_EQ(subscriber_.served, std::vector<int>{10});
  EXPECT_TRUE(other.served.empty());
}

TEST_F(SocketHandleWaiterTest, WriteInterestOnlyWhileAWriteIsPending) {
  waiter_.Subscribe(&subscriber_, a_,
                    SocketHandleWaiter::kReadable | SocketHandleWaiter::kWritable);
  waiter_.ProcessHandles(milliseconds(50));
  subscriber_.pending_write = true;
  waiter_.ProcessHandles(milliseconds(50));
  ASSERT_EQ(waiter_.waits.size(), 2u);
  EXPECT_EQ(waiter_.waits[0][0].flags, SocketHandleWaiter::kReadable);
  EXPECT_EQ(waiter_.waits[1][0].flags,
            SocketHandleWaiter::kReadable | SocketHandleWaiter::kWritable);
}

// A reader without room for another read is left out of the wait, so its
// data stays in the kernel; with nothing left to wait for the cycle is
// transient (the networking loop then sleeps) and nothing is served.
TEST_F(SocketHandleWaiterTest, HandlesWithoutReadRoomAreLeftOutOfTheWait) {
  struct Case {
    std::set<int> full;
    uint32_t flags_of_a;
    std::vector<int> waited;  // descriptors in the wait, in any order
    std::vector<int> served;
    Error::Code result;
  };
  const std::vector<Case> cases = {
      {{}, SocketHandleWaiter::kReadable, {10, 11}, {10, 11}, Error::Code::kNone},
      {{10}, SocketHandleWaiter::kReadable, {11}, {11}, Error::Code::kNone},
      {{10, 11}, SocketHandleWaiter::kReadable, {}, {}, Error::Code::kTransient},
      // Write interest still counts while reads are paused.
      {{10, 11},
       SocketHandleWaiter::kReadable | SocketHandleWaiter::kWritable,
       {10},
       {10},
       Error::Code::kNone},
  };
  for (const Case& c : cases) {
    ScriptedWaiter waiter;
    RecordingSubscriber subscriber;
    subscriber.pending_write = true;
    subscriber.read_full = c.full;
    waiter.Subscribe(&subscriber, a_, c.flags_of_a);
    waiter.Subscribe(&subscriber, b_, SocketHandleWaiter::kReadable);
    waiter.ready_fds = {10, 11};
    EXPECT_EQ(waiter.ProcessHandles(milliseconds(50)).code(), c.result);
    // A paused handle is looked at again soon, not after the whole time-out.
    EXPECT_EQ(waiter.reads_paused(), !c.full.empty());
    for (Clock::duration t : waiter.timeouts) {
      EXPECT_EQ(t, c.full.empty() ? Clock::duration(milliseconds(50))
                                  : SocketHandleWaiter::kPausedReadRecheck);
    }
    std::vector<int> waited;
    for (const auto& wait : waiter.waits) {
      for (const auto& h : wait) {
        waited.push_back(h.handle.get().fd);
        EXPECT_FALSE(c.full.count(h.handle.get().fd) && (h.flags & SocketHandleWaiter::kReadable));
      }
    }
    std::sort(waited.begin(), waited.end());
    std::vector<int> served = subscriber.served;
    std::sort(served.begin(), served.end());
    EXPECT_EQ(waited, c.waited);
    EXPECT_EQ(served, c.served);
  }
}

TEST_F(SocketHandleWaiterTest, LeastRecentlyServedFirstAndBudgetCarriesOver) {
  waiter_.Subscribe(&subscriber_, a_, SocketHandleWaiter::kReadable);
  waiter_.Subscribe(&subscriber_, b_, SocketHandleWaiter::kReadable);
  waiter_.ready_fds = {10, 11};
  // Both new: each served once per cycle.
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  ASSERT_EQ(subscriber_.served.size(), 2u);
  const int first = subscriber_.served[0];
  const int second = subscriber_.served[1];
  EXPECT_NE(first, second);

  // A dispatch that outlasts the budget ends the cycle after one handle; the
  // other one goes first in the next cycle.
  subscriber_.served.clear();
  clock_.Advance(milliseconds(1));
  subscriber_.on_serve = [this](int) { clock_.Advance(milliseconds(60)); };
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  EXPECT_EQ(subscriber_.served, std::vector<int>{first});
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  EXPECT_EQ(subscriber_.served, (std::vector<int>{first, second}));
}

TEST_F(SocketHandleWaiterTest, HandleRemovedDuringTheWaitIsNotDispatched) {
  waiter_.Subscribe(&subscriber_, a_, SocketHandleWaiter::kReadable);
  waiter_.ready_fds = {10};
  std::future<void> deletion;
  std::atomic<bool> deletion_returned{false};
  waiter_.during_wait = [&] {
    // The closing thread removes the handle while the wait is in progress and
    // must block until the wait has returned.
    deletion = std::async(std::launch::async, [&] {
      waiter_.OnHandleDeletion(&subscriber_, a_);
      deletion_returned = true;
    });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(deletion_returned.load());
  };
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  deletion.wait();
  EXPECT_TRUE(deletion_returned.load());
  EXPECT_TRUE(subscriber_.served.empty());
  // Gone for good.
  waiter_.during_wait = nullptr;
  EXPECT_EQ(waiter_.ProcessHandles(milliseconds(50)).code(), Error::Code::kTransient);
}

TEST_F(SocketHandleWaiterTest, UnsubscribeAllRemovesOnlyThatSubscriber) {
  RecordingSubscriber other;
  waiter_.Subscribe(&subscriber_, a_, SocketHandleWaiter::kReadable);
  waiter_.Subscribe(&other, b_, SocketHandleWaiter::kReadable);
  waiter_.UnsubscribeAll(&subscriber_);
  waiter_.ready_fds = {10, 11};
  EXPECT_TRUE(waiter_.ProcessHandles(milliseconds(50)).ok());
  EXPECT_TRUE(subscriber_.served.empty());
  EXPECT_EQ(other.served, std::vector<int>{11});
}

// The real poll()-based waiter, on a socket pair.
TEST(SocketHandleWaiterPosixTest, ReportsReadableAndTimesOut) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  SocketHandle reader{fds[0]};
  RecordingSubscriber subscriber;
  SocketHandleWaiterPosix waiter(&Clock::now);
  waiter.Subscribe(&subscriber, reader, SocketHandleWaiter::kReadable);

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(waiter.ProcessHandles(milliseconds(20)).code(), Error::Code::kTransient);
  EXPECT_GE(Clock::now() - start, milliseconds(19));

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(waiter.ProcessHandles(milliseconds(20)).ok());
  EXPECT_EQ(subscriber.served, std::vector<int>{fds[0]});
  EXPECT_EQ(subscriber.last_flags, SocketHandleWaiter::kReadable);
  close(fds[0]);
  close(fds[1]);
}

TEST(SocketHandleWaiterPosixTest, DescriptorsAbove1024Work) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  const int high = fcntl(fds[0], F_DUPFD, 1500);
  if (high < 0) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "descriptor limit below 1500";
  }
  SocketHandle handle{high};
  RecordingSubscriber subscriber;
  SocketHandleWaiterPosix waiter(&Clock::now);
  waiter.Subscribe(&subscriber, handle, SocketHandleWaiter::kReadable);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(waiter.ProcessHandles(milliseconds(20)).ok());
  EXPECT_EQ(subscriber.served, std::vector<int>{high});
  close(high);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace castkit
