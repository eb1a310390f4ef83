#include "castkit/util/alarm.h"

#include <algorithm>

#include "castkit/util/logging.h"

namespace castkit {

Alarm::CancelableFunctor::CancelableFunctor(Alarm* alarm) : alarm_(alarm) {
  CK_CHECK(alarm_);
  CK_CHECK(!alarm_->queued_fire_);
  alarm_->queued_fire_ = this;
}

Alarm::CancelableFunctor::CancelableFunctor(CancelableFunctor&& other) noexcept
    : alarm_(other.alarm_) {
  other.alarm_ = nullptr;
  if (alarm_) {
    CK_CHECK_EQ(alarm_->queued_fire_, &other);
    alarm_->queued_fire_ = this;
  }
}

Alarm::CancelableFunctor& Alarm::CancelableFunctor::operator=(
    CancelableFunctor&& other) noexcept {
  if (this != &other) {
    Unlink();
    alarm_ = other.alarm_;
    other.alarm_ = nullptr;
    if (alarm_) {
      CK_CHECK_EQ(alarm_->queued_fire_, &other);
      alarm_->queued_fire_ = this;
    }
  }
  return *this;
}

Alarm::CancelableFunctor::~CancelableFunctor() {
  Unlink();
}

void Alarm::CancelableFunctor::operator()() noexcept {
  if (!alarm_) {
    return;
  }
  Alarm* const alarm = alarm_;
  CK_CHECK_EQ(alarm->queued_fire_, this);
  alarm->queued_fire_ = nullptr;
  alarm_ = nullptr;
  alarm->FireIfDue();
}

void Alarm::CancelableFunctor::Unlink() {
  if (alarm_) {
    CK_CHECK_EQ(alarm_->queued_fire_, this);
    alarm_->queued_fire_ = nullptr;
    alarm_ = nullptr;
  }
}

Alarm::Alarm(ClockNowFunctionPtr now_function, TaskRunner& task_runner)
    : now_function_(now_function), task_runner_(task_runner) {
  CK_CHECK(now_function_);
}

Alarm::~Alarm() {
  WithdrawQueuedFire();
  if (queued_fire_) {
    queued_fire_->Unlink();
    CK_CHECK(!queued_fire_);
  }
  scheduled_task_ = TaskRunner::Task();
}

void Alarm::Schedule(TaskRunner::Task task, Clock::time_point alarm_time) {
  CK_CHECK(task.valid());
  scheduled_task_ = std::move(task);

  const Clock::time_point now = now_function_();
  alarm_time_ = std::max(now, alarm_time);

  if (queued_fire_) {
    if (queued_fire_time_ == alarm_time_) {
      return;
    }
    if (!WithdrawQueuedFire()) {
      if (queued_fire_time_ < alarm_time_) {
        // The queued firing comes first and re-queues itself for alarm_time_.
        return;
      }
      queued_fire_->Unlink();
    }
    CK_CHECK(!queued_fire_);
  }
  QueueFire(now, alarm_time_);
}

void Alarm::Cancel() {
  scheduled_task_ = TaskRunner::Task();
  WithdrawQueuedFire();
}

bool Alarm::WithdrawQueuedFire() {
  if (!queued_fire_) {
    return true;
  }
  // Withdrawing destroys the runner's task, whose functor cuts the link.
  if (!task_runner_.WithdrawDelayedTask(queued_fire_ticket_)) {
    return false;
  }
  CK_CHECK(!queued_fire_);
  return true;
}

void Alarm::QueueFire(Clock::time_point now, Clock::time_point fire_time) {
  CK_CHECK(!queued_fire_);
  queued_fire_time_ = fire_time;
  // The functor moves into the task (and inside the task runner later); each
  // move repoints queued_fire_ to its new place.
  queued_fire_ticket_ = task_runner_.PostWithdrawableTaskWithDelay(
      TaskRunner::Task(CancelableFunctor(this)), fire_time - now);
}

void Alarm::FireIfDue() {
  if (!scheduled_task_.valid()) {
    return;
  }
  const Clock::time_point now = now_function_();
  if (now < alarm_time_) {
    QueueFire(now, alarm_time_);
    return;
  }
  TaskRunner::Task task = std::move(scheduled_task_);
  scheduled_task_ = TaskRunner::Task();
  // The task may reschedule or destroy this alarm; nothing of it is touched
  // after this point.
  task();
}

}  // namespace castkit
