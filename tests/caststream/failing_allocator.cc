#include "tests/caststream/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_left{0};
std::atomic<int64_t> g_failures{0};
std::atomic<int64_t> g_eligible{0};
std::atomic<int> g_threads{FailingAllocator::kAnyThread};
std::atomic<size_t> g_min_size{0};
std::atomic<std::thread::id> g_arming_thread{};

bool ShouldFail(size_t size) noexcept {
  if (!g_armed.load(std::memory_order_acquire) || size < g_min_size.load()) {
    return false;
  }
  const bool on_arming_thread = std::this_thread::get_id() == g_arming_thread.load();
  switch (g_threads.load()) {
    case FailingAllocator::kArmingThread:
      if (!on_arming_thread) return false;
      break;
    case FailingAllocator::kAllButArmingThread:
      if (on_arming_thread) return false;
      break;
    default:
      break;
  }
  g_eligible.fetch_add(1);
  if (g_left.fetch_sub(1) == 1) {
    g_failures.fetch_add(1);
    return true;
  }
  return false;
}

void* Allocate(size_t size, size_t alignment) {
  if (ShouldFail(size)) {
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    p = std::aligned_alloc(alignment, rounded);
  } else {
    p = std::malloc(size);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void FailingAllocator::Arm(const Plan& plan) {
  g_armed.store(false);
  g_failures.store(0);
  g_eligible.store(0);
  g_left.store(plan.nth);
  g_threads.store(plan.threads);
  g_min_size.store(plan.min_size);
  g_arming_thread.store(std::this_thread::get_id());
  g_armed.store(true, std::memory_order_release);
}

void FailingAllocator::Disarm() { g_armed.store(false); }
int64_t FailingAllocator::failures() { return g_failures.load(); }
int64_t FailingAllocator::eligible() { return g_eligible.load(); }

void* operator new(size_t size) { return Allocate(size, 0); }
void* operator new[](size_t size) { return Allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return Allocate(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<size_t>(a));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
