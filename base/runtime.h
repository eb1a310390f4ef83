// The daemon's asynchronous runtime: one Asio io_context run by
// VORLACAST_WORKER_THREADS worker threads (default: the CPUs available to the
// process), plus a blocking pool that grows on demand to 512 threads whose
// idle threads leave after 10 s. Tasks are C++20 coroutines
// (asio::awaitable); no exception leaves a task: it is caught and logged.
#pragma once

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
  // is still alive is the process's current one.
  static Result<std::unique_ptr<Runtime>> build(size_t workers = 0);
  // Stops the io_context, joins the workers, drops tasks not yet finished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& current();

  asio::io_context& io_context();
  asio::any_io_executor executor();
  size_t worker_count() const;

  // Spawns a coroutine on the workers.
  TaskHandle spawn(asio::awaitable<void> task);

  // Runs `f` on the blocking pool without waiting for it.
  void post_blocking(std::function<void()> f);

  // Runs `f` on the blocking pool and resumes the awaiting task with its
  // result on the runtime's executor. `f` must not throw out (it is caught,
  // logged and turns into a default-constructed result).
  template <typename F>
  auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>>;

  // Runs a coroutine on the runtime from a thread that is not a worker and
  // blocks until it finishes; returns its value.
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
