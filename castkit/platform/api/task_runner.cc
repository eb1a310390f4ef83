#include "castkit/platform/api/task_runner.h"

namespace castkit {

TaskRunner::~TaskRunner() = default;

TaskRunner::DelayedTaskTicket TaskRunner::PostWithdrawableTaskWithDelay(Task task,
                                                                        Clock::duration delay) {
  PostPackagedTaskWithDelay(std::move(task), delay);
  return {};
}

bool TaskRunner::WithdrawDelayedTask(const DelayedTaskTicket& /* ticket */) {
  return false;
}

}  // namespace castkit
