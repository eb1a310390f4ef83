// The pid-file single-instance lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "tests/vorla-utils/scoped_env.h"
#include "vorla-utils/pid_lock.h"

namespace {

namespace fs = std::filesystem;
using vorla::PidLock;
using vorla::PidLockError;
using vorla_test::ScopedEnv;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class PidLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorla_pid.XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    env_.set("XDG_RUNTIME_DIR", dir_.native());
    pid_file_ = dir_ / "cast.pid";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path pid_file_;
  ScopedEnv env_;
};

TEST(PidFilePath, JoinsTheRuntimeDirectory) {
  struct Case {
    std::optional<std::string> runtime_dir;
    std::string expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/cast.pid"},
      {"/run/user/1000/", "/run/user/1000/cast.pid"},
      {std::nullopt, "/tmp/cast.pid"},
      {"", "/tmp/cast.pid"},  // empty counts as unset, never the current directory
      {"/run/\xFF", "/run/\xFF/cast.pid"},  // raw bytes are fine here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(vorla::pid_file_path("cast").native(), c.expected);
  }
}

TEST_F(PidLockTest, WritesOurPidAndRemovesTheFileOnRelease) {
  const mode_t old_mask = ::umask(027);
  {
    auto lock = PidLock::acquire("cast");
    ::umask(old_mask);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->path(), pid_file_);
    EXPECT_EQ(read_all(pid_file_), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(pid_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0644 less the umask: never world-writable

    // A moved lock is released once, by its new owner.
    PidLock moved = std::move(*lock);
    lock = tl::unexpected(PidLockError{PidLockError::Io{}});
    EXPECT_TRUE(fs::exists(pid_file_));
  }
  EXPECT_FALSE(fs::exists(pid_file_));
  auto again = PidLock::acquire("cast");
  EXPECT_TRUE(again.has_value());
}

TEST_F(PidLockTest, TakesOverAStaleFile) {
  write_all(pid_file_, "123456789\n");
  auto lock = PidLock::acquire("cast");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(read_all(pid_file_), std::to_string(::getpid()));  // no leftover digits
}

TEST_F(PidLockTest, HeldLockReportsThePidFoundInTheFile) {
  struct Case {
    std::string content;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {" 4242\n", 4242},
      {"\t\xC2\xA0" "17\r\n", 17},  // Unicode white space around it
      {"+17", 17},
      {"0042", 42},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"abc", std::nullopt},
      {"12 34", std::nullopt},
      {"", std::nullopt},
      {"42\xFF", std::nullopt},
      {std::string(1000, '7'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    write_all(pid_file_, c.content);
    // Another open file description holding the lock stands for another
    // process: flock locks conflict between them just the same.
    int holder = ::open(pid_file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    auto lock = PidLock::acquire("cast");
    ASSERT_FALSE(lock.has_value());
    ASSERT_TRUE(lock.error().is_already_running()) << lock.error().message();
    EXPECT_EQ(std::get<PidLockError::AlreadyRunning>(lock.error().value).pid, c.pid);
    EXPECT_EQ(read_all(pid_file_), c.content);  // left unchanged
    ::close(holder);
  }
}

TEST_F(PidLockTest, HeldByAnotherProcessThenLeftStale) {
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = PidLock::acquire("cast");
    char byte = lock ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);  // skips release: the file stays, the lock goes with the process
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  auto lock = PidLock::acquire("cast");
  ASSERT_FALSE(lock.has_value());
  ASSERT_TRUE(lock.error().is_already_running());
  EXPECT_EQ(std::get<PidLockError::AlreadyRunning>(lock.error().value).pid, static_cast<uint32_t>(child));

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  auto taken = PidLock::acquire("cast");
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(read_all(pid_file_), std::to_string(::getpid()));
}

TEST_F(PidLockTest, RefusesASymbolicLinkAtThePidFile) {
  const fs::path target = dir_ / "victim";
  write_all(target, "precious");
  fs::create_symlink(target, pid_file_);
  auto lock = PidLock::acquire("cast");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().is_io()) << lock.error().message();
  EXPECT_EQ(read_all(target), "precious");

  // A dangling link is not followed to create a file either.
  fs::remove(pid_file_);
  fs::create_symlink(dir_ / "created-through-link", pid_file_);
  EXPECT_FALSE(PidLock::acquire("cast").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
}

TEST_F(PidLockTest, MissingDirectoryIsAnIoErrorAndIsNotCreated) {
  env_.set("XDG_RUNTIME_DIR", (dir_ / "missing").native());
  auto lock = PidLock::acquire("cast");
  ASSERT_FALSE(lock.has_value());
  ASSERT_TRUE(lock.error().is_io());
  EXPECT_EQ(std::get<PidLockError::Io>(lock.error().value).error.value(), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PidLockTest, RacingAcquirersNeverBothHoldTheLock) {
  // Several processes take and release the lock as fast as they can; each
  // holder checks that it is alone. Releasing removes the file, so a loser
  // that opened the old file could lock it after the holder let go while a
  // third process creates and locks a new one.
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> overlaps;
    std::atomic<int> wins;
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};

  constexpr int kProcesses = 8;
  constexpr int kRounds = 1500;
  pid_t children[kProcesses];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = PidLock::acquire("cast");
        if (!lock) continue;
        shared->wins.fetch_add(1);
        if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
        ::usleep(50);  // hold a little, so that two holders would meet
        shared->holders.fetch_sub(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GT(shared->wins.load(), 0);
  EXPECT_EQ(shared->overlaps.load(), 0);
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
