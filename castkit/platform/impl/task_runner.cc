#include "castkit/platform/impl/task_runner.h"

#include <csignal>
#include <exception>
#include <new>
#include <utility>

#include "castkit/util/logging.h"

namespace castkit {
namespace {

// Process-wide state of RunUntilSignaled.
constexpr int kNotRunning = 0;
constexpr int kNotSignaled = 1;
constexpr int kSignaled = 2;
std::atomic<int> g_signal_state{kNotRunning};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int /* signal */) {
  g_signal_state.store(kSignaled);
}

void LogLoopFailure(const std::exception& e) noexcept {
  try {
    CK_LOG_ERROR << "Task runner loop: " << e.what();
  } catch (...) {
  }
}

}  // namespace

TaskRunnerImpl::TaskWaiter::~TaskWaiter() = default;

TaskRunnerImpl::TaskRunnerImpl(ClockNowFunctionPtr now_function,
                               TaskWaiter* event_waiter,
                               Clock::duration waiter_timeout)
    : now_function_(now_function),
      task_waiter_(event_waiter),
      waiter_timeout_(waiter_timeout) {
  CK_CHECK(now_function_);
}

TaskRunnerImpl::~TaskRunnerImpl() {
  // The local copy keeps the check's text in terms of the member.
  const std::thread::id task_runner_thread_id_ = this->task_runner_thread_id_.load();
  CK_CHECK_EQ(task_runner_thread_id_, std::thread::id());
}

void TaskRunnerImpl::PostPackagedTask(Task task) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  tasks_.push_back(std::move(task));
  if (task_waiter_) {
    task_waiter_->OnTaskPosted();
  } else {
    wakeup_.notify_one();
  }
}

void TaskRunnerImpl::PostPackagedTaskWithSlack(Task task, Clock::duration slack) {
  std::lock_guard<std::mutex> lock(task_mutex_);
  tasks_.push_back(std::move(task));
  if (task_waiter_) {
    task_waiter_->OnTaskPosted();
  } else if (waiting_until_ != Clock::time_point::min() &&
             waiting_until_ - now_function_() > slack) {
    wakeup_.notify_one();
  }
}

void TaskRunnerImpl::PostPackagedTaskWithDelay(Task task,
                                               Clock::duration delay) {
  PostWithdrawableTaskWithDelay(std::move(task), delay);
}

TaskRunner::DelayedTaskTicket TaskRunnerImpl::PostWithdrawableTaskWithDelay(
    Task task, Clock::duration delay) {
  DelayedTaskTicket ticket;
  std::lock_guard<std::mutex> lock(task_mutex_);
  if (delay <= Clock::duration::zero()) {
    tasks_.push_back(std::move(task));
  } else {
    ticket = delayed_tasks_.Add(now_function_() + delay, std::move(task));
  }
  if (task_waiter_) {
    task_waiter_->OnTaskPosted();
  } else {
    wakeup_.notify_one();
  }
  return ticket;
}

bool TaskRunnerImpl::WithdrawDelayedTask(const DelayedTaskTicket& ticket) {
  Task withdrawn;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    withdrawn = delayed_tasks_.Take(ticket);
  }
  // Destroyed here, without the lock: its destructor may post.
  return withdrawn.valid();
}

bool TaskRunnerImpl::IsRunningOnTaskRunner() {
  return task_runner_thread_id_.load() == std::this_thread::get_id();
}

void TaskRunnerImpl::RunUntilStopped() {
  CK_CHECK(!is_running_);
  task_runner_thread_id_.store(std::this_thread::get_id());
  is_running_ = true;

  while (is_running_) {
    // Tasks keep their own exceptions; what is left is the loop's own
    // bookkeeping running out of memory, which must not end the thread.
    try {
      ScheduleDelayedTasks();
      if (GrabMoreRunnableTasks()) {
        RunRunnableTasks();
      }
    } catch (const std::exception& e) {
      LogLoopFailure(e);
    }
    if (g_signal_state.load() == kSignaled) {
      is_running_ = false;
    }
  }

  // Drain: every immediate task still queued runs, including the ones that
  // the drained tasks post. Delayed tasks are not looked at again.
  while (GrabMoreRunnableTasks()) {
    RunRunnableTasks();
  }

  task_runner_thread_id_.store(std::thread::id());
}

void TaskRunnerImpl::RunUntilSignaled() {
  CK_CHECK_EQ(g_signal_state, kNotRunning)
      << "RunUntilSignaled" << " may not be invoked concurrently.";
  g_signal_state.store(kNotSignaled);

  struct sigaction action = {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int, old_term, old_hup;
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  sigaction(SIGHUP, &action, &old_hup);

  RunUntilStopped();

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  g_signal_state.store(kNotRunning);
}

void TaskRunnerImpl::RequestStopSoon() {
  try {
    PostTask([this] { is_running_ = false; });
  } catch (const std::bad_alloc&) {
    // No memory for the stop task: stop as soon as the queue is empty.
    std::lock_guard<std::mutex> lock(task_mutex_);
    stop_when_idle_ = true;
    wakeup_.notify_one();
  }
}

void TaskRunnerImpl::ScheduleDelayedTasks() {
  std::lock_guard<std::mutex> lock(task_mutex_);
  const Clock::time_point now = now_function_();
  const auto end = delayed_tasks_.upper_bound(now);
  // One at a time: a push that fails leaves its task where it was.
  for (auto it = delayed_tasks_.begin(); it != end;) {
    tasks_.push_back(std::move(it->second.task));
    it = delayed_tasks_.erase(it);
  }
}

bool TaskRunnerImpl::GrabMoreRunnableTasks() {
  CK_CHECK(running_tasks_.empty());

  std::unique_lock<std::mutex> lock(task_mutex_);
  if (!tasks_.empty()) {
    running_tasks_.swap(tasks_);
    return true;
  }
  if (!is_running_) {
    return false;
  }
  if (stop_when_idle_) {
    is_running_ = false;
    return false;
  }

  if (task_waiter_) {
    Clock::duration timeout = waiter_timeout_;
    if (!delayed_tasks_.empty()) {
      const Clock::duration until_due =
          delayed_tasks_.begin()->first - now_function_();
      if (until_due < timeout) {
        timeout = until_due;
      }
    }
    lock.unlock();
    task_waiter_->WaitForTaskToBePosted(timeout);
    return false;
  }

  if (delayed_tasks_.empty()) {
    waiting_until_ = Clock::time_point::max();
    wakeup_.wait(lock);
  } else {
    waiting_until_ = delayed_tasks_.begin()->first;
    const Clock::duration until_due = waiting_until_ - now_function_();
    if (until_due > Clock::duration::zero()) {
      wakeup_.wait_for(lock, until_due);
    }
  }
  waiting_until_ = Clock::time_point::min();
  return false;
}

void TaskRunnerImpl::RunRunnableTasks() {
  while (!running_tasks_.empty()) {
    Task task = std::move(running_tasks_.front());
    running_tasks_.pop_front();
    // A task's exception stays in its shared state.
    task();
    // `task` goes here, releasing whatever it held before the next one runs.
  }
}

}  // namespace castkit
