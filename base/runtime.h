// The daemon's asynchronous runtime: one Asio io_context run by
// VORLACAST_WORKER_THREADS worker threads (default: the CPUs available to the
// process), plus a blocking pool that grows on demand to 512 threads whose
// idle threads leave after 10 s. Tasks are C++20 coroutines
// (asio::awaitable); no exception leaves a task: it is caught and logged.
//
// Each spawned task runs on its own strand, so a task and the branches of
// asio's awaitable operators (||, &&) inside it never run at the same time;
// the queues of base/channel.h rely on that when receives are raced. Work a
// worker schedules for a task (a queue wake-up, a spawn) runs on that same
// worker once its current handler returns, instead of waking an idle one; a
// worker that finds more queued work than it can take wakes another, so a
// backlog still spreads over the workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio.hpp>

#include "base/error.h"

namespace base {

// Handle of a spawned task; dropping it does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Requests cancellation of the task (terminal cancellation of the
  // operation it awaits). Safe from any thread; no effect once it ended.
  void abort();
  // True once the task has ended (normally, by exception or cancelled).
  bool finished() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // Builds a runtime; workers == 0 reads VORLACAST_WORKER_THREADS (default:
  // the CPUs available to the process). The most recently built runtime that
  // is still alive is the process's current one. `blocking_keep_alive` is how
  // long an idle blocking-pool thread stays (tests shorten it).
  static Result<std::unique_ptr<Runtime>> build(size_t workers = 0,
                                                std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10));
  // Stops the io_context, joins the workers, drops tasks not yet finished
  // (also those parked in a queue), then waits for the blocking jobs that
  // are running and drops those not yet started.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The current runtime; aborts when there is none.
  static Runtime& current();

  asio::io_context& io_context();
  asio::any_io_executor executor();
  size_t worker_count() const;

  // Spawns a coroutine on the workers.
  TaskHandle spawn(asio::awaitable<void> task);

  // Runs `f` on the blocking pool without waiting for it.
  void post_blocking(std::function<void()> f);

  // Runs `f` on the blocking pool and resumes the awaiting task with its
  // result on the task's own executor. `f` must not throw out (it is caught,
  // logged and turns into a default-constructed result). Not cancellable:
  // the task waits for `f` to return.
  template <typename F>
  auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>>;

  // Runs a coroutine to completion on the calling thread, which must not be
  // a worker (the process's main thread runs daemon_main this way), and
  // returns its value. The coroutine's own executor is an event loop private
  // to this call; what it spawns runs on the workers. An exception that
  // leaves the coroutine is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Threads the blocking pool holds at this moment (tests).
  size_t blocking_threads() const;

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void post_blocking_impl(std::function<void()> f);
};

}  // namespace base

#include "base/runtime_impl.h"  // template bodies
