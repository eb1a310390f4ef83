// SocketHandleWaiter: waits for readiness of the subscribed socket handles
// and dispatches the ready ones to their subscribers, on the networking
// thread. SocketHandleWaiterPosix waits with poll().
#ifndef CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_WAITER_H_
#define CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_WAITER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "castkit/platform/api/time.h"
#include "castkit/platform/base/error.h"
#include "castkit/platform/impl/socket_handle.h"

namespace castkit {

class SocketHandleWaiter {
 public:
  using SocketHandleRef = std::reference_wrapper<const SocketHandle>;

  enum Flags : uint32_t {
    kReadable = 1,
    kWritable = 2,
  };

  class Subscriber {
   public:
    virtual ~Subscriber();
    // The handle is ready for what `flags` says. Called with the waiter's
    // lock held, on the networking thread.
    virtual void ProcessReadyHandle(SocketHandleRef handle, uint32_t flags) = 0;
    // Whether write interest should be registered for the handle.
    virtual bool HasPendingWrite(SocketHandleRef handle) = 0;
    // Whether read interest should be registered for the handle: false while
    // the subscriber cannot take another read, so that the handle is left
    // out of the wait (its data waits in the kernel) instead of reported
    // ready again at once. Called with the waiter's lock held.
    virtual bool HasReadRoom(SocketHandleRef handle);
  };

  struct HandleWithFlags {
    SocketHandleRef handle;
    uint32_t flags;
  };

  struct Subscription {
    Subscriber* subscriber = nullptr;
    uint32_t flags = 0;
    Clock::time_point last_served = Clock::time_point::min();
  };

  struct ReadyHandle {
    SocketHandleRef handle;
    uint32_t flags;
    Subscription* subscription;
  };

  explicit SocketHandleWaiter(ClockNowFunctionPtr now_function);
  SocketHandleWaiter(const SocketHandleWaiter&) = delete;
  SocketHandleWaiter& operator=(const SocketHandleWaiter&) = delete;
  virtual ~SocketHandleWaiter();

  // Adds the handle unless its descriptor is already subscribed.
  void Subscribe(Subscriber* subscriber, SocketHandleRef handle, uint32_t flags);
  // Removes every handle of `subscriber`, without waiting.
  void UnsubscribeAll(Subscriber* subscriber);
  // Removes the handle and returns once the networking thread can no longer
  // use it. Must be called while the networking thread runs.
  void OnHandleDeletion(Subscriber* subscriber, SocketHandleRef handle);

  // One cycle of the networking thread: wait up to `timeout`, then serve the
  // ready handles. kTransient when nothing is to be waited for (nothing
  // subscribed, or no room for reads) or nothing became ready; kIOFailure
  // when the wait failed.
  Error ProcessHandles(Clock::duration timeout);

  // While a subscriber has no room for reads, its handle is looked at again
  // after this long at most (not after the whole time-out), so reading goes
  // on soon after the task-runner thread has handled what was read. Under a
  // flood that is at most a full set of reads per this interval (the kernel
  // sheds the rest), enough for the receiver's own feedback to get through
  // now and then, at a bounded cost.
  static constexpr Clock::duration kPausedReadRecheck = std::chrono::milliseconds(5);
  // Whether the last cycle left a handle out for lack of read room.
  // Networking thread.
  bool reads_paused() const { return reads_paused_; }

 protected:
  virtual ErrorOr<std::vector<HandleWithFlags>> AwaitReadyHandles(
      std::vector<HandleWithFlags> handles, Clock::duration timeout) = 0;

 private:
  struct SocketHandleRefHash {
    size_t operator()(const SocketHandleRef& ref) const {
      return SocketHandleHash()(ref.get());
    }
  };
  struct SocketHandleRefEq {
    bool operator()(const SocketHandleRef& a, const SocketHandleRef& b) const {
      return a.get() == b.get();
    }
  };

  // Serves each ready handle at most once, least recently served first,
  // until `budget` is spent (at least one is always served).
  void ProcessReadyHandles(std::vector<ReadyHandle>* handles,
                           Clock::duration budget);
  void ClearDeletingHandlesLocked();

  std::mutex mutex_;
  std::condition_variable deletion_done_;
  std::vector<SocketHandleRef> deleting_handles_;
  std::unordered_map<SocketHandleRef, Subscription, SocketHandleRefHash,
                     SocketHandleRefEq>
      subscriptions_;
  const ClockNowFunctionPtr now_function_;
  bool reads_paused_ = false;
};

class SocketHandleWaiterPosix : public SocketHandleWaiter {
 public:
  explicit SocketHandleWaiterPosix(ClockNowFunctionPtr now_function);
  ~SocketHandleWaiterPosix() override;

  // Waits with poll() for read (and write) readiness. The time-out is rounded
  // up to whole milliseconds. Failure: kIOFailure; nothing ready: kTransient.
  ErrorOr<std::vector<HandleWithFlags>> AwaitReadyHandles(
      std::vector<HandleWithFlags> handles, Clock::duration timeout) override;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_IMPL_SOCKET_HANDLE_WAITER_H_
