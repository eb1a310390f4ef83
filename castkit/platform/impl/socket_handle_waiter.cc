#include "castkit/platform/impl/socket_handle_waiter.h"

#include <poll.h>

#include <algorithm>

#include "castkit/util/logging.h"

namespace castkit {

SocketHandleWaiter::Subscriber::~Subscriber() = default;

bool SocketHandleWaiter::Subscriber::HasReadRoom(SocketHandleRef /* handle */) {
  return true;
}

SocketHandleWaiter::SocketHandleWaiter(ClockNowFunctionPtr now_function)
    : now_function_(now_function) {
  CK_CHECK(now_function_);
}

SocketHandleWaiter::~SocketHandleWaiter() = default;

void SocketHandleWaiter::Subscribe(Subscriber* subscriber,
                                   SocketHandleRef handle,
                                   uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Room for every subscribed handle to be deleted at once: OnHandleDeletion
  // runs in destructors and must not allocate.
  deleting_handles_.reserve(subscriptions_.size() + 1);
  // An already subscribed descriptor keeps its first subscriber and flags.
  subscriptions_.try_emplace(
      handle, Subscription{subscriber, flags, Clock::time_point::min()});
}

void SocketHandleWaiter::UnsubscribeAll(Subscriber* subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (it->second.subscriber == subscriber) {
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketHandleWaiter::OnHandleDeletion(Subscriber* /* subscriber */,
                                          SocketHandleRef handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = subscriptions_.find(handle);
  if (it == subscriptions_.end()) {
    return;
  }
  subscriptions_.erase(it);
  deleting_handles_.push_back(handle);
  const int fd = handle.get().fd;
  deletion_done_.wait(lock, [this, fd] {
    return std::none_of(deleting_handles_.begin(), deleting_handles_.end(),
                        [fd](const SocketHandleRef& h) { return h.get().fd == fd; });
  });
}

void SocketHandleWaiter::ClearDeletingHandlesLocked() {
  if (!deleting_handles_.empty()) {
    deleting_handles_.clear();
    deletion_done_.notify_all();
  }
}

Error SocketHandleWaiter::ProcessHandles(Clock::duration timeout) {
  const Clock::time_point start = now_function_();

  std::vector<HandleWithFlags> wait_list;
  reads_paused_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearDeletingHandlesLocked();
    wait_list.reserve(subscriptions_.size());
    for (const auto& [handle, subscription] : subscriptions_) {
      uint32_t flags = subscription.flags;
      if ((flags & kWritable) &&
          !subscription.subscriber->HasPendingWrite(handle)) {
        flags &= ~static_cast<uint32_t>(kWritable);
      }
      if ((flags & kReadable) && !subscription.subscriber->HasReadRoom(handle)) {
        flags &= ~static_cast<uint32_t>(kReadable);
        reads_paused_ = true;
      }
      if (flags != 0) {
        wait_list.push_back({handle, flags});
      }
    }
  }
  if (wait_list.empty()) {
    return Error(Error::Code::kTransient);
  }

  if (reads_paused_) {
    timeout = std::min(timeout, kPausedReadRecheck);
  }
  ErrorOr<std::vector<HandleWithFlags>> ready = AwaitReadyHandles(
      std::move(wait_list), timeout - (now_function_() - start));

  std::lock_guard<std::mutex> lock(mutex_);
  ClearDeletingHandlesLocked();
  if (ready.is_error()) {
    return std::move(ready.error());
  }

  std::vector<ReadyHandle> ready_handles;
  for (const HandleWithFlags& entry : ready.value()) {
    auto it = subscriptions_.find(entry.handle);
    if (it == subscriptions_.end()) {
      continue;  // Removed during the wait.
    }
    ready_handles.push_back({it->first, entry.flags, &it->second});
  }
  ProcessReadyHandles(&ready_handles, timeout - (now_function_() - start));
  return Error::None();
}

void SocketHandleWaiter::ProcessReadyHandles(std::vector<ReadyHandle>* handles,
                                             Clock::duration budget) {
  if (handles->empty()) {
    return;
  }
  const Clock::time_point cycle_start = now_function_();
  while (true) {
    ReadyHandle* next = nullptr;
    for (ReadyHandle& candidate : *handles) {
      if (candidate.subscription->last_served < cycle_start &&
          (!next ||
           candidate.subscription->last_served < next->subscription->last_served)) {
        next = &candidate;
      }
    }
    if (!next) {
      return;
    }
    next->subscription->last_served = now_function_();
    next->subscription->subscriber->ProcessReadyHandle(next->handle, next->flags);
    if (now_function_() - cycle_start > budget) {
      return;
    }
  }
}

SocketHandleWaiterPosix::SocketHandleWaiterPosix(ClockNowFunctionPtr now_function)
    : SocketHandleWaiter(now_function) {}

SocketHandleWaiterPosix::~SocketHandleWaiterPosix() = default;

ErrorOr<std::vector<SocketHandleWaiter::HandleWithFlags>>
SocketHandleWaiterPosix::AwaitReadyHandles(std::vector<HandleWithFlags> handles,
                                           Clock::duration timeout) {
  if (handles.empty()) {
    return Error(Error::Code::kIOFailure);
  }
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (const HandleWithFlags& entry : handles) {
    const int fd = entry.handle.get().fd;
    if (fd < 0) {
      return Error(Error::Code::kIOFailure);
    }
    short events = 0;
    if (entry.flags & kReadable) events |= POLLIN;
    if (entry.flags & kWritable) events |= POLLOUT;
    fds.push_back(pollfd{fd, events, 0});
  }

  // Rounded up to whole milliseconds; a time-out already spent polls once.
  const int64_t micros = std::max<int64_t>(timeout.count(), 0);
  const int64_t millis = std::min<int64_t>((micros + 999) / 1000, 1 << 30);
  const int rv = poll(fds.data(), fds.size(), static_cast<int>(millis));
  if (rv < 0) {
    return Error(Error::Code::kIOFailure);
  }
  if (rv == 0) {
    return Error(Error::Code::kTransient);
  }

  std::vector<HandleWithFlags> ready;
  for (size_t i = 0; i < fds.size(); ++i) {
    const short revents = fds[i].revents;
    if (revents & POLLNVAL) {
      return Error(Error::Code::kIOFailure);
    }
    uint32_t flags = 0;
    // An error or hang-up makes a socket readable: the read reports it.
    if ((handles[i].flags & kReadable) && (revents & (POLLIN | POLLERR | POLLHUP))) {
      flags |= kReadable;
    }
    if ((handles[i].flags & kWritable) && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      flags |= kWritable;
    }
    if (flags) {
      ready.push_back({handles[i].handle, flags});
    }
  }
  return ready;
}

}  // namespace castkit
