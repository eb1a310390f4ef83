// The service's own directories are used only when they are ours: these
// cases plant what another local user could plant in a shared place.
#include "base/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // nobody

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/private-dir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void make_dir(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What stands at the path before the service looks at it.
struct Planted {
  const char* name;
  // Builds it under `path`; returns false when it cannot be built here (a
  // foreign owner needs root; such cases stand last).
  std::function<bool(const fs::path& root, const fs::path& path)> plant;
  // nullopt: refused with a text holding `refusal`; else the mode afterwards.
  std::optional<mode_t> mode_after;
  const char* refusal = "";
};

const Planted kCases[] = {
    {"missing", [](const fs::path&, const fs::path&) { return true; }, 0700},
    {"ours and private", [](const fs::path&, const fs::path& p) { make_dir(p, 0700); return true; }, 0700},
    {"ours, readable by others: narrowed",
     [](const fs::path&, const fs::path& p) { make_dir(p, 0755); return true; }, 0700},
    {"ours, writable by everyone: narrowed",
     [](const fs::path&, const fs::path& p) { make_dir(p, 0777); return true; }, 0700},
    {"ours, writable by the group (umask 002): narrowed",
     [](const fs::path&, const fs::path& p) { make_dir(p, 02775); return true; }, 0700},
    {"a link to a private directory",
     [](const fs::path& root, const fs::path& p) {
       const fs::path target = root / (p.filename().string() + "-elsewhere");
       make_dir(target, 0700);
       fs::create_symlink(target, p);
       return true;
     },
     std::nullopt, "symbolic link"},
    {"a plain file",
     [](const fs::path&, const fs::path& p) {
       std::ofstream(p) << "x";
       return true;
     },
     std::nullopt, "not a directory"},
    {"another user's, 0700",
     [](const fs::path&, const fs::path& p) {
       make_dir(p, 0700);
       return ::geteuid() == 0 && ::chown(p.c_str(), kOtherUid, kOtherUid) == 0;
     },
     std::nullopt, "owner uid 65534"},
    {"another user's, writable by everyone",
     [](const fs::path&, const fs::path& p) {
       make_dir(p, 0777);
       return ::geteuid() == 0 && ::chown(p.c_str(), kOtherUid, kOtherUid) == 0 && ::chmod(p.c_str(), 0777) == 0;
     },
     std::nullopt, "owner uid 65534"},
};

TEST_F(PrivateDirTest, OpensOnlyWhatIsOurs) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = root_ / std::to_string(&c - kCases);
    make_dir(case_root, 0700);
    make_dir(case_root / "parent", 0700);
    // The path by name and, for the subdirectory form, the same entry in
    // an opened parent.
    for (bool by_parent : {false, true}) {
      SCOPED_TRACE(by_parent ? "in an opened parent" : "by path");
      const fs::path parent = case_root / "parent";
      const fs::path path = parent / (by_parent ? "sub" : "dir");
      if (!c.plant(case_root, path)) GTEST_SKIP() << "a directory of another user needs root";
      base::Result<base::UniqueFd> opened = base::fail("not run");
      if (by_parent) {
        auto parent_fd = base::open_private_dir(parent);
        ASSERT_TRUE(parent_fd) << parent_fd.error().long_form();
        opened = base::open_private_subdir(*parent_fd, "sub", path);
      } else {
        opened = base::open_private_dir(path);
      }
      if (c.mode_after) {
        ASSERT_TRUE(opened) << opened.error().long_form();
        EXPECT_TRUE(*opened);
        EXPECT_EQ(mode_of(path), *c.mode_after);
      } else {
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().outermost().find(path.string()), std::string::npos) << opened.error().outermost();
        EXPECT_NE(opened.error().outermost().find(c.refusal), std::string::npos) << opened.error().outermost();
      }
    }
  }
}

TEST_F(PrivateDirTest, MissingParentsAreMadePrivateToo) {
  ASSERT_TRUE(base::open_private_dir(root_ / "a" / "b" / "c"));
  for (const fs::path& made : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST_F(PrivateDirTest, ARefusedDirectoryKeepsItsMode) {
  const fs::path dir = root_ / "shared";
  make_dir(dir, 0777);
  if (::geteuid() != 0 || ::chown(dir.c_str(), kOtherUid, kOtherUid) != 0 || ::chmod(dir.c_str(), 0777) != 0)
    GTEST_SKIP() << "a directory of another user needs root";
  ASSERT_FALSE(base::open_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0777u);
}

TEST_F(PrivateDirTest, NamesThatLeaveTheParentAreRefused) {
  auto parent = base::open_private_dir(root_ / "p");
  ASSERT_TRUE(parent);
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(base::open_private_subdir(*parent, name, root_ / "p" / name));
  }
  EXPECT_FALSE(base::open_private_dir("relative/dir"));
}

}  // namespace
