// A replacement of the global operator new for one test program, which can be
// told to fail one chosen allocation with std::bad_alloc: the n-th eligible
// allocation after arming, where eligible means at least a given size and
// made on the chosen threads. Link failing_allocator.cc into the program.
//
//   FailingAllocator::Arm({.nth = 3, .threads = FailingAllocator::kAnyThread});
//   ... code under test ...
//   FailingAllocator::Disarm();
//   EXPECT_EQ(FailingAllocator::failures(), 1);
#ifndef TESTS_CASTSTREAM_FAILING_ALLOCATOR_H_
#define TESTS_CASTSTREAM_FAILING_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

class FailingAllocator {
 public:
  enum Threads {
    kAnyThread,
    kArmingThread,       // only the thread that called Arm
    kAllButArmingThread,
  };
  struct Plan {
    int64_t nth = 1;
    Threads threads = kAnyThread;
    size_t min_size = 0;
  };

  static void Arm(const Plan& plan);
  static void Disarm();
  // Allocations failed since the last Arm.
  static int64_t failures();
  // Eligible allocations seen since the last Arm (failed ones included).
  static int64_t eligible();
};

#endif  // TESTS_CASTSTREAM_FAILING_ALLOCATOR_H_
