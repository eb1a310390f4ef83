// What the streaming benchmarks read about threads and memory of their own
// process: the threads that appeared (the streaming threads start inside
// vorlacast_caststream_sender_create), their CPU time (the per-thread CPU
// clock, cross-checked with utime+stime from /proc), their context switches,
// and the resident set size.
#ifndef BENCH_CASTSTREAM_THREAD_USAGE_H_
#define BENCH_CASTSTREAM_THREAD_USAGE_H_

#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace caststream_bench {

inline std::set<int> ListThreads() {
  std::set<int> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tids.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return tids;
}

// The threads that appeared since |before| was listed.
inline std::vector<int> ThreadsStartedSince(const std::set<int>& before) {
  std::vector<int> started;
  for (int tid : ListThreads()) {
    if (!before.count(tid)) started.push_back(tid);
  }
  return started;
}

inline std::string ThreadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The CPU-time clock of thread |tid| of this process (as glibc builds it
// for pthread_getcpuclockid).
inline clockid_t ThreadCpuClock(int tid) {
  return static_cast<clockid_t>((static_cast<unsigned>(~tid) << 3) | 4u | 2u);
}

inline int64_t ThreadCpuNs(int tid) {
  timespec ts{};
  if (clock_gettime(ThreadCpuClock(tid), &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// utime + stime in clock ticks.
inline int64_t ThreadStatTicks(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Voluntary plus involuntary context switches of thread |tid|: how often it
// slept and woke (each wake-up costs CPU of its own).
inline int64_t ThreadContextSwitches(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  int64_t total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return total;
}


// Resident set size of the process in bytes (VmRSS).
inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atoll(line.substr(6).c_str()) * 1024;
    }
  }
  return -1;
}

}  // namespace caststream_bench

#endif  // BENCH_CASTSTREAM_THREAD_USAGE_H_
