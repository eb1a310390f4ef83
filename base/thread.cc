#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <string_view>

#include "base/log.h"

namespace base {

namespace {

constexpr size_t kDefaultStackSize = 2 * 1024 * 1024;

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const std::exception& e) {
    LOG_ERROR("vorlacastd", "thread ended by an exception", log::field("error", e.what()));
  } catch (...) {
    LOG_ERROR("vorlacastd", "thread ended by an exception", log::field("error", "unknown exception"));
  }
  return nullptr;
}

}  // namespace

namespace detail {

size_t stack_size_from(const char* value) {
  if (value == nullptr) return kDefaultStackSize;
  std::string_view text(value);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefaultStackSize;
  return std::max<size_t>(n, PTHREAD_STACK_MIN);
}

}  // namespace detail

struct JoinHandle::State {
  pthread_t thread;
};

JoinHandle::JoinHandle() = default;
JoinHandle::JoinHandle(JoinHandle&&) noexcept = default;

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    if (state_) detach();
    state_ = std::move(o.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (state_) detach();
}

bool JoinHandle::joinable() const { return state_ != nullptr; }

void JoinHandle::join() {
  if (!state_) return;
  pthread_join(state_->thread, nullptr);
  state_.reset();
}

void JoinHandle::detach() {
  if (!state_) return;
  pthread_detach(state_->thread);
  state_.reset();
}

size_t thread_stack_size() {
  static const size_t size = detail::stack_size_from(std::getenv("VORLACAST_THREAD_STACK_SIZE"));
  return size;
}

JoinHandle spawn_thread(std::function<void()> body) {
  auto* arg = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_t thread;
  int err = pthread_attr_init(&attr);
  if (err == 0) err = pthread_attr_setstacksize(&attr, thread_stack_size());
  if (err == 0) err = pthread_create(&thread, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  JoinHandle handle;
  handle.state_ = std::make_unique<JoinHandle::State>(JoinHandle::State{thread});
  return handle;
}

}  // namespace base
