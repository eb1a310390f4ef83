#include "base/waiter_impl.h"

#include <algorithm>

namespace base::detail {

void WaiterRegistry::add(std::weak_ptr<Waiter> w) {
  std::lock_guard lk(mu_);
  if (waiters_.size() >= prune_at_) {
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
    prune_at_ = std::max<size_t>(64, 2 * waiters_.size());
  }
  waiters_.push_back(std::move(w));
}

void WaiterRegistry::shutdown() {
  // Discarding a handler destroys a coroutine frame, which may settle or
  // register other waiters: take the list out and repeat until it stays empty.
  for (;;) {
    std::vector<std::weak_ptr<Waiter>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(waiters_);
    }
    if (batch.empty()) return;
    for (auto& weak : batch) {
      if (auto w = weak.lock()) w->discard();
    }
  }
}

}  // namespace base::detail
