#include "tests/castkit_testing/fake_task_runner.h"

#include <utility>

#include "castkit/util/logging.h"

namespace castkit::testing {

FakeTaskRunner::FakeTaskRunner(FakeClock* clock) : clock_(clock) {
  CK_CHECK(clock_);
}

FakeTaskRunner::~FakeTaskRunner() = default;

void FakeTaskRunner::PostPackagedTask(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

void FakeTaskRunner::PostPackagedTaskWithDelay(Task task, Clock::duration delay) {
  PostWithdrawableTaskWithDelay(std::move(task), delay);
}

TaskRunner::DelayedTaskTicket FakeTaskRunner::PostWithdrawableTaskWithDelay(
    Task task, Clock::duration delay) {
  DelayedTaskTicket ticket;
  std::lock_guard<std::mutex> lock(mutex_);
  if (delay <= Clock::duration::zero()) {
    tasks_.push_back(std::move(task));
  } else {
    ticket = delayed_tasks_.Add(FakeClock::now() + delay, std::move(task));
  }
  return withdrawal_ ? ticket : DelayedTaskTicket{};
}

bool FakeTaskRunner::WithdrawDelayedTask(const DelayedTaskTicket& ticket) {
  Task withdrawn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn = delayed_tasks_.Take(ticket);
    if (withdrawn.valid()) ++tasks_withdrawn_;
  }
  return withdrawn.valid();
}

bool FakeTaskRunner::RunOneImmediate() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  ++tasks_run_;
  task();
  return true;
}

bool FakeTaskRunner::RunOneDueDelayed(Clock::time_point limit) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = delayed_tasks_.begin();
    if (it == delayed_tasks_.end() || it->first > limit) return false;
    if (it->first > FakeClock::now()) {
      clock_->SetNow(it->first);
    }
    task = std::move(it->second.task);
    delayed_tasks_.erase(it);
  }
  ++tasks_run_;
  task();
  return true;
}

void FakeTaskRunner::RunUntilIdle() {
  while (true) {
    if (RunOneImmediate()) continue;
    if (RunOneDueDelayed(FakeClock::now())) continue;
    return;
  }
}

void FakeTaskRunner::AdvanceTo(Clock::time_point t) {
  RunUntilIdle();
  while (RunOneDueDelayed(t)) {
    RunUntilIdle();
  }
  if (t > FakeClock::now()) {
    clock_->SetNow(t);
  }
  RunUntilIdle();
}

size_t FakeTaskRunner::immediate_task_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

size_t FakeTaskRunner::delayed_task_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_tasks_.size();
}

std::optional<Clock::time_point> FakeTaskRunner::next_due_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delayed_tasks_.empty()) return std::nullopt;
  return delayed_tasks_.begin()->first;
}

void FakeTaskRunner::DropAllTasks() {
  std::deque<Task> tasks;
  DelayedTaskSet delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
    delayed.swap(delayed_tasks_);
  }
}

}  // namespace castkit::testing
