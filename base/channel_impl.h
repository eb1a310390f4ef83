// Definitions of base/channel.h. Each queue keeps its state in one core
// guarded by a mutex; tasks wait on a WaitList (base/waiter_impl.h), plain
// threads on a condition variable. Every waiter re-checks its condition after
// a wake-up, so wake-ups are broadcast and may be spurious.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/waiter_impl.h"

namespace base {

namespace detail {

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity, size_t byte_budget = 0);

template <typename T>
struct QueueCore {
  QueueCore(size_t cap, size_t budget) : capacity(cap), byte_budget(budget) {}

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
  bool fits(size_t cost) const {
    return byte_budget == 0 || queue.empty() || (queued_bytes <= byte_budget && cost <= byte_budget - queued_bytes);
  }
  void push_locked(T v, size_t cost) {
    queue.push_back(std::move(v));
    if (byte_budget != 0) {
      costs.push_back(cost);
      queued_bytes += cost;
    }
  }
  // The receiver has something to do: a value, or the news that no more come.
  bool recv_ready() const { return !queue.empty() || senders == 0 || !receiver_open; }
  void wake_receiver() {
    recv_waiters.wake_all();
    recv_cv.notify_all();
  }
  void wake_senders() {
    send_waiters.wake_all();
    send_cv.notify_all();
  }

  std::mutex mu;
  std::deque<T> queue;
  const size_t capacity;  // 0: unbounded
  const size_t byte_budget;  // 0: none; else `costs` runs beside `queue`
  std::deque<size_t> costs;
  size_t queued_bytes = 0;
  size_t senders = 1;
  bool receiver_open = true;  // false once the receiver closed or is gone
  WaitList recv_waiters, send_waiters;
  std::condition_variable recv_cv, send_cv;
};

template <typename T>
struct OneshotCore {
  void wake() {
    waiters.wake_all();
    cv.notify_all();
  }

  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or destroyed unsent
  bool receiver_alive = true;
  WaitList waiters;
  std::condition_variable cv;
};

template <typename T>
struct BroadcastCore {
  explicit BroadcastCore(size_t n) : ring(n) {}

  void wake() {
    waiters.wake_all();
    cv.notify_all();
  }

  std::mutex mu;
  std::vector<std::optional<T>> ring;  // value number s sits at s % ring.size()
  uint64_t head = 0;                   // number of the next value sent
  size_t senders = 1;
  size_t receivers = 1;
  WaitList waiters;
  std::condition_variable cv;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Bounded and unbounded multi-producer queues.

template <typename T>
class Sender {
 public:
  // A sender of no queue: every send gives the value back.
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; the error hands the value back when the queue is closed.
  // Cancellation throws operation_aborted and leaves nothing queued.
  asio::awaitable<tl::expected<void, T>> send(T v) const {
    auto core = core_;
    if (!core) co_return tl::unexpected<T>(std::move(v));
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (!core->receiver_open) co_return tl::unexpected<T>(std::move(v));
        if (core->has_room()) {
          core->push_locked(std::move(v), 0);
          core->wake_receiver();
          co_return tl::expected<void, T>();
        }
      }
      co_await detail::wait_until(core->mu, core->send_waiters,
                                  [&] { return !core->receiver_open || core->has_room(); });
      co_await detail::throw_if_cancelled();
    }
  }

  tl::expected<void, T> blocking_send(T v) const {
    if (!core_) return tl::unexpected<T>(std::move(v));
    std::unique_lock lk(core_->mu);
    core_->send_cv.wait(lk, [&] { return !core_->receiver_open || core_->has_room(); });
    if (!core_->receiver_open) return tl::unexpected<T>(std::move(v));
    core_->push_locked(std::move(v), 0);
    core_->wake_receiver();
    return {};
  }

  tl::expected<void, T> try_send(T v) const { return try_send(std::move(v), 0); }

  // Within the byte budget of a byte_budget_channel (other queues ignore the cost).
  tl::expected<void, T> try_send(T v, size_t cost) const {
    if (!core_) return tl::unexpected<T>(std::move(v));
    std::lock_guard lk(core_->mu);
    if (!core_->receiver_open || !core_->has_room() || !core_->fits(cost)) return tl::unexpected<T>(std::move(v));
    core_->push_locked(std::move(v), cost);
    core_->wake_receiver();
    return {};
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_open;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_queue<T>(size_t, size_t);
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) core_->wake_receiver();
    }
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the queue and drops what it still holds.
  ~Receiver() { release(); }

  // The next value; nullopt once the queue is closed and drained. A receive
  // that is cancelled takes nothing from the queue.
  asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      co_await detail::wait_until(core->mu, core->recv_waiters, [&] { return core->recv_ready(); });
      co_await detail::throw_if_cancelled();
      std::lock_guard lk(core->mu);
      if (auto v = pop_locked(*core)) co_return v;
      if (core->senders == 0 || !core->receiver_open) co_return std::nullopt;
    }
  }

  std::optional<T> blocking_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->recv_cv.wait(lk, [&] { return core_->recv_ready(); });
    return pop_locked(*core_);
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mu);
    return pop_locked(*core_);
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_open = false;
    core_->wake_senders();
    core_->wake_receiver();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_queue<T>(size_t, size_t);
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  static std::optional<T> pop_locked(detail::QueueCore<T>& core) {
    if (core.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core.queue.front()));
    core.queue.pop_front();
    if (!core.costs.empty()) {
      core.queued_bytes -= core.costs.front();
      core.costs.pop_front();
    }
    if (core.capacity != 0) core.wake_senders();
    return v;
  }

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_open = false;
      dropped.swap(core_->queue);
      core_->costs.clear();
      core_->queued_bytes = 0;
      core_->wake_senders();
    }
    core_.reset();
    // `dropped` dies here, outside the lock: a value may own other queue ends.
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> detail::make_queue(size_t capacity, size_t byte_budget) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity, byte_budget);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t n) {
  assert(n >= 1 && "a bounded channel needs room for one value");
  return detail::make_queue<T>(n);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::make_queue<T>(0);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> byte_budget_channel(size_t byte_budget) {
  assert(byte_budget >= 1 && "a byte budget needs room for one byte");
  return detail::make_queue<T>(0, byte_budget);
}

// ---------------------------------------------------------------------------
// One-shot.

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value and spends the sender. The error hands the value back
  // when the receiver is gone (or the sender was spent already).
  tl::expected<void, T> send(T v) {
    if (!core_) return tl::unexpected<T>(std::move(v));
    auto core = std::move(core_);
    std::lock_guard lk(core->mu);
    core->sender_done = true;
    if (!core->receiver_alive) {
      core->wake();
      return tl::unexpected<T>(std::move(v));
    }
    core->value.emplace(std::move(v));
    core->wake();
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_done = true;
      core_->wake();
    }
    core_.reset();
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value; nullopt when the sender was destroyed unsent (or the value was
  // taken already). A cancelled receive leaves the value in place.
  asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    co_await detail::wait_until(core->mu, core->waiters, [&] { return core->sender_done; });
    co_await detail::throw_if_cancelled();
    std::lock_guard lk(core->mu);
    co_return take_locked(*core);
  }

  std::optional<T> blocking_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->sender_done; });
    return take_locked(*core_);
  }

  // Waits until the value has come or the sender is gone (true), or until
  // `deadline` has passed (false). Takes nothing.
  bool blocking_wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return true;
    std::unique_lock lk(core_->mu);
    return core_->cv.wait_until(lk, deadline, [&] { return core_->sender_done; });
  }

  // The value if it has come; nullopt otherwise.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mu);
    return take_locked(*core_);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  static std::optional<T> take_locked(detail::OneshotCore<T>& core) {
    std::optional<T> v;
    v.swap(core.value);
    return v;
  }

  void release() {
    if (!core_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->value);
    }
    core_.reset();
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// ---------------------------------------------------------------------------
// Broadcast ring.

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) *this = BroadcastSender(o);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Stores the value for every receiver; returns how many there are. The
  // error hands the value back when there is none.
  tl::expected<size_t, T> send(T v) const {
    if (!core_) return tl::unexpected<T>(std::move(v));
    std::optional<T> overwritten;
    std::lock_guard lk(core_->mu);
    if (core_->receivers == 0) return tl::unexpected<T>(std::move(v));
    auto& slot = core_->ring[core_->head % core_->ring.size()];
    overwritten.swap(slot);
    slot.emplace(std::move(v));
    ++core_->head;
    core_->wake();
    return core_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    assert(core_ && "subscribe on an empty BroadcastSender");
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->head);
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) core_->wake();
    }
    core_.reset();
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value for this receiver; nullopt once every sender is gone and
  // this receiver has seen what the ring still holds.
  asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      co_await detail::wait_until(core->mu, core->waiters,
                                  [&] { return next_ < core->head || core->senders == 0; });
      co_await detail::throw_if_cancelled();
      std::lock_guard lk(core->mu);
      if (auto v = take_locked()) co_return v;
      if (core->senders == 0) co_return std::nullopt;
    }
  }

  std::optional<T> blocking_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return next_ < core_->head || core_->senders == 0; });
    return take_locked();
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mu);
    return take_locked();
  }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, uint64_t next)
      : core_(std::move(core)), next_(next) {}

  std::optional<T> take_locked() {
    const uint64_t n = core_->ring.size();
    if (core_->head - next_ > n) next_ = core_->head - n;  // lagged: skip to the oldest held
    if (next_ == core_->head) return std::nullopt;
    return core_->ring[next_++ % n];
  }

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      --core_->receivers;
    }
    core_.reset();
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  uint64_t next_ = 0;
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t n) {
  assert(n >= 1 && "a broadcast ring needs room for one value");
  auto core = std::make_shared<detail::BroadcastCore<T>>(n);
  return {BroadcastSender<T>(core), BroadcastReceiver<T>(core, 0)};
}

}  // namespace base
