#include "base/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

namespace base {

namespace {

constexpr const char* kTarget = "vorlacastd";
constexpr size_t kMaxBlockingThreads = 512;

thread_local bool tls_on_worker = false;

// Runtimes alive, most recent last.
std::mutex g_runtimes_mu;
std::vector<Runtime*> g_runtimes;

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<size_t> worker_count_from_env() {
  const char* raw = std::getenv("VORLACAST_WORKER_THREADS");
  if (raw == nullptr) return available_cpus();
  std::string_view text(raw);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return fail("VORLACAST_WORKER_THREADS must be a positive whole number, not \"" + log::escape(text) + "\"");
  }
  return n;
}

// Threads that run blocking jobs: started when a job finds no idle thread
// (up to kMaxBlockingThreads), gone after `keep_alive` without work.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

  void post(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    jobs_.push_back(std::move(job));
    // Idle threads stay counted until they take a job, so this spawns
    // exactly when the queue holds more jobs than will be picked up.
    if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
      ++threads_;
      spawn_thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  size_t threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

  // Drops the jobs not yet started and waits until every thread has left.
  void shutdown() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lk(mu_);
    shut_down_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
    lk.unlock();
    dropped.clear();
    lk.lock();
    gone_cv_.wait(lk, [&] { return threads_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();  // spawn_blocking and post_blocking catch what it throws
        job = nullptr;
        lk.lock();
        continue;
      }
      if (shut_down_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, keep_alive_, [&] { return !jobs_.empty() || shut_down_; });
      --idle_;
      if (!woke) break;
    }
    // Nothing of the pool is touched after this: the runtime may be gone.
    if (--threads_ == 0) gone_cv_.notify_all();
  }

  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable cv_, gone_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool shut_down_ = false;
};

void log_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    if (err.code() == asio::error::operation_aborted) {
      LOG_DEBUG(kTarget, "task cancelled");
    } else {
      LOG_ERROR(kTarget, "task ended by an exception", log::field("error", err.what()));
    }
  } catch (const std::exception& err) {
    LOG_ERROR(kTarget, "task ended by an exception", log::field("error", err.what()));
  } catch (...) {
    LOG_ERROR(kTarget, "task ended by an exception", log::field("error", "unknown exception"));
  }
}

}  // namespace

namespace detail {

bool on_runtime_worker() { return tls_on_worker; }

void log_blocking_exception(const char* what) {
  LOG_ERROR(kTarget, "blocking job ended by an exception", log::field("error", what));
}

}  // namespace detail

// ---------------------------------------------------------------------------

namespace {

// The executor of every task's strand: work it schedules from a worker thread
// continues on that thread once the running handler returns, instead of
// waking another worker (see Runtime::spawn).
using TaskExecutor = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::relationship.continuation));
using TaskStrand = asio::strand<TaskExecutor>;

}  // namespace

struct TaskHandle::State {
  // Called once the task is over: drops the strand, which must not outlive
  // the io_context.
  void mark_finished() {
    std::lock_guard lk(mu);
    finished.store(true);
    strand.reset();
  }

  std::mutex mu;
  std::optional<TaskStrand> strand;  // until finished
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (state_->finished.load()) return;
  asio::post(*state_->strand, [st = state_] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(); }

// ---------------------------------------------------------------------------

struct Runtime::Impl {
  explicit Impl(size_t workers, std::chrono::milliseconds keep_alive)
      : io(std::in_place, static_cast<int>(workers)), pool(keep_alive) {}

  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<JoinHandle> workers;
  BlockingPool pool;
};

Runtime::Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::build(size_t workers, std::chrono::milliseconds blocking_keep_alive) {
  if (workers == 0) {
    auto n = worker_count_from_env();
    if (!n) return fail(std::move(n.error()));
    workers = *n;
  }
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->impl_ = std::make_unique<Impl>(workers, blocking_keep_alive);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to create the event loop"));
  }
  Impl& impl = *rt->impl_;
  impl.guard.emplace(impl.io->get_executor());
  for (size_t i = 0; i < workers; ++i) {
    impl.workers.push_back(spawn_thread([io = &*impl.io] {
      tls_on_worker = true;
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          LOG_ERROR(kTarget, "handler ended by an exception", log::field("error", e.what()));
        } catch (...) {
          LOG_ERROR(kTarget, "handler ended by an exception", log::field("error", "unknown exception"));
        }
      }
    }));
  }
  std::lock_guard lk(g_runtimes_mu);
  g_runtimes.push_back(rt.get());
  return rt;
}

Runtime::~Runtime() {
  {
    std::lock_guard lk(g_runtimes_mu);
    std::erase(g_runtimes, this);
  }
  if (!impl_) return;
  impl_->guard.reset();
  impl_->io->stop();
  for (auto& w : impl_->workers) w.join();
  // Destroying the io_context destroys the tasks still queued or parked, and
  // with them the queue ends they own, which may unblock blocking jobs.
  impl_->io.reset();
  impl_->pool.shutdown();
}

Runtime& Runtime::current() {
  std::lock_guard lk(g_runtimes_mu);
  if (g_runtimes.empty()) {
    std::fputs("vorlacastd: no runtime is running\n", stderr);
    std::abort();
  }
  return *g_runtimes.back();
}

asio::io_context& Runtime::io_context() { return *impl_->io; }

asio::any_io_executor Runtime::executor() { return impl_->io->get_executor(); }

size_t Runtime::worker_count() const { return impl_->workers.size(); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  auto& st = handle.state_;
  TaskStrand strand(asio::prefer(impl_->io->get_executor(), asio::execution::relationship.continuation));
  st->strand.emplace(strand);
  // Marks the task finished when the completion handler runs (after logging
  // a failure, so finished() implies the line is written) and also when it is
  // destroyed unrun, as happens to a task that the runtime drops at shutdown:
  // abort() then never touches the dead strand.
  std::shared_ptr<void> mark(nullptr, [st](void*) { st->mark_finished(); });
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [mark](std::exception_ptr e) mutable {
                   if (e) log_task_exception(e);
                   mark.reset();
                 }));
  return handle;
}

void Runtime::post_blocking(std::function<void()> f) {
  post_blocking_impl([f = std::move(f)] {
    try {
      f();
    } catch (const std::exception& e) {
      detail::log_blocking_exception(e.what());
    } catch (...) {
      detail::log_blocking_exception("unknown exception");
    }
  });
}

void Runtime::post_blocking_impl(std::function<void()> f) { impl_->pool.post(std::move(f)); }

size_t Runtime::blocking_threads() const { return impl_->pool.threads(); }

}  // namespace base
