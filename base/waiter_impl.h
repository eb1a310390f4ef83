// Internal: the pending asynchronous waits behind the queues and the blocking
// pool. Not part of base's interface.
//
// A task that waits parks its completion handler in a Waiter. Exactly one of
// three things then happens to it, whichever comes first:
//   - it is completed: the handler is queued on its executor with a result;
//   - it is cancelled (per-operation cancellation): completed with
//     operation_aborted;
//   - its event loop shuts down: the handler is destroyed without running,
//     which drops the suspended coroutine with everything it owns.
// The last case is what lets a runtime (or block_on's private loop) drop
// tasks that are parked in a queue, where the io_context cannot see them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace base::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Destroys the handler without running it; no effect once settled.
  virtual void discard() = 0;
};

// One per execution context: remembers the waiters whose handlers run there
// and discards those still pending when the context shuts down.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  inline static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<Waiter> w);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  size_t prune_at_ = 64;
};

// A parked handler with the completion signature void(Args...).
template <typename Handler, typename... Args>
class HandlerWaiter : public Waiter {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  explicit HandlerWaiter(Handler h)
      : work_(asio::make_work_guard(asio::get_associated_executor(h))), handler_(std::move(h)) {}

  // Queues the handler with `args` on its executor (never runs it inline).
  // False when already settled. Deferred, not posted: completed from a
  // worker, the handler runs on that worker once the current handler returns
  // rather than waking an idle one, which costs more than the hop it saves.
  bool complete(Args... args) {
    std::lock_guard lk(mu_);
    if (!handler_) return false;
    Executor ex = work_->get_executor();
    asio::defer(ex, [h = std::move(*handler_), tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
    });
    handler_.reset();
    work_.reset();
    return true;
  }

  void discard() override {
    std::optional<Handler> dropped;
    {
      std::lock_guard lk(mu_);
      if (!handler_) return;
      dropped.emplace(std::move(*handler_));
      handler_.reset();
      work_.reset();
    }
    // `dropped` dies here, outside the lock: destroying a coroutine frame may
    // close queues, which settles other waiters.
  }

  bool settled() const {
    std::lock_guard lk(mu_);
    return !handler_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::optional<Handler> handler_;
};

// A wake-up target of a WaitList: completes with an error code.
class Wakeable : public Waiter {
 public:
  // Completes the wait (no error: woken; operation_aborted: cancelled).
  virtual bool wake(std::error_code ec) = 0;
  virtual bool settled() const = 0;
};

template <typename Handler>
class WakeOp final : public Wakeable {
 public:
  explicit WakeOp(Handler h) : inner_(std::move(h)) {}
  bool wake(std::error_code ec) override { return inner_.complete(ec); }
  void discard() override { inner_.discard(); }
  bool settled() const override { return inner_.settled(); }

 private:
  HandlerWaiter<Handler, std::error_code> inner_;
};

// The async waiters of one side of a queue. Guarded by the queue's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Wakeable> w) {
    if (waiters_.size() >= 8) std::erase_if(waiters_, [](const auto& x) { return x->settled(); });
    waiters_.push_back(std::move(w));
  }
  // Wakes every waiter; each re-checks its condition.
  void wake_all() {
    for (auto& w : waiters_) w->wake({});
    waiters_.clear();
  }

 private:
  std::vector<std::shared_ptr<Wakeable>> waiters_;
};

// Registers a freshly built waiter with the registry of the context that runs
// its handler.
template <typename W, typename Executor>
void register_waiter(const std::shared_ptr<W>& w, const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<WaiterRegistry>(ctx).add(w);
}

// Cancellation handler installed in a waiting task's slot. It owns its
// waiter, so a late signal (after the wait settled) is harmless.
struct CancelWake {
  std::shared_ptr<Wakeable> op;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) op->wake(asio::error::operation_aborted);
  }
};

// Waits until `ready()` holds, with `mu` held while it is evaluated, or until
// the list is woken. Completes through the waiting task's executor in every
// case, so a task always yields here; cancellation throws
// operation_aborted. The caller re-checks its condition afterwards.
// (A plain function returning the operation: GCC 12 mishandles non-trivial
// temporaries inside co_await expressions.)
template <typename Ready>
asio::awaitable<void> wait_until(std::mutex& mu, WaitList& list, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      [&mu, &list, ready = std::move(ready)](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto op = std::make_shared<WakeOp<H>>(std::move(handler));
        register_waiter(op, ex);
        if (slot.is_connected()) slot.template emplace<CancelWake>(CancelWake{op});
        std::unique_lock lk(mu);
        if (ready()) {
          lk.unlock();
          op->wake({});
          return;
        }
        list.add(std::move(op));
      },
      asio::use_awaitable);
}

// Throws operation_aborted when the current task has been asked to stop.
// Checked after a wake-up and before taking a value, so that a receive that
// lost a race (asio's awaitable operator ||) leaves the value queued.
inline asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace base::detail
