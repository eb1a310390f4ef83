// Plain threads of the daemon side. Their stack size comes from
// VORLACAST_THREAD_STACK_SIZE (bytes; default 2 MiB). An exception never
// leaves a thread body: it is caught, logged (target "vorlacastd") and the
// thread ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace base {

class JoinHandle {
 public:
  JoinHandle();
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // A handle that was neither joined nor detached detaches its thread.
  ~JoinHandle();

  bool joinable() const;
  void join();
  void detach();

 private:
  friend JoinHandle spawn_thread(std::function<void()> body);
  struct State;
  std::unique_ptr<State> state_;
};

// Starts a plain thread. Failure to create one aborts the process with
// "failed to spawn thread" on standard error.
JoinHandle spawn_thread(std::function<void()> body);

// The stack size plain threads get, read once from the environment.
size_t thread_stack_size();

namespace detail {
// The stack size a value of VORLACAST_THREAD_STACK_SIZE asks for: the default
// when unset or not a positive whole number, at least PTHREAD_STACK_MIN.
size_t stack_size_from(const char* value);
}  // namespace detail

}  // namespace base
