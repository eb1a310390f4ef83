// The restore-token file: where it lives, what counts as a token when read,
// and how it is written (private modes, atomic replacement, no links).
#include "core/capture/restore_token.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/capture/portal.h"
#include "tests/capture/file_helpers.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture_testing::mode_of;
using capture_testing::read_file;
using capture_testing::write_file;

std::optional<std::string> home_pw() { return std::string("/home/pw"); }
std::optional<std::string> relative_pw() { return std::string("pw"); }
std::optional<std::string> no_pw() { return std::nullopt; }

TEST(RestoreTokenPath, ComesFromTheCacheOrTheHomeDirectoryNeverARelativePlace) {
  using Lookup = std::optional<std::string> (*)();
  struct Case {
    const char* name;
    std::optional<std::string_view> xdg_cache_home;
    std::optional<std::string_view> home;
    Lookup passwd;
    const char* expected;  // "" = no place
  };
  const Case cases[] = {
      {"cache dir", "/x/cache", "/h", home_pw, "/x/cache/vorlacast/portal-restore-token"},
      {"cache dir with a slash", "/x/cache/", "/h", home_pw, "/x/cache/vorlacast/portal-restore-token"},
      {"empty cache dir", "", "/h", home_pw, "/h/.cache/vorlacast/portal-restore-token"},
      {"no cache dir", std::nullopt, "/h", home_pw, "/h/.cache/vorlacast/portal-restore-token"},
      {"relative cache dir", "cache", "/h", home_pw, "/h/.cache/vorlacast/portal-restore-token"},
      {"cache dir not UTF-8", "/x/\xff", "/h", home_pw, "/h/.cache/vorlacast/portal-restore-token"},
      {"empty home", std::nullopt, "", home_pw, "/home/pw/.cache/vorlacast/portal-restore-token"},
      {"no home", std::nullopt, std::nullopt, home_pw, "/home/pw/.cache/vorlacast/portal-restore-token"},
      {"empty cache and home", "", "", home_pw, "/home/pw/.cache/vorlacast/portal-restore-token"},
      {"relative home", std::nullopt, "h", home_pw, "/home/pw/.cache/vorlacast/portal-restore-token"},
      {"home not UTF-8", std::nullopt, "/h\xc3", home_pw, "/home/pw/.cache/vorlacast/portal-restore-token"},
      {"no home anywhere", std::nullopt, std::nullopt, no_pw, ""},
      {"relative home in the database", "", "", relative_pw, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_token::path_from(c.xdg_cache_home, c.home, c.passwd), fs::path(c.expected));
  }
}

TEST(RestoreTokenPath, ReadsTheEnvironmentAndThePasswordDatabase) {
  const char* old_cache = getenv("XDG_CACHE_HOME");
  const char* old_home = getenv("HOME");
  std::optional<std::string> saved_cache = old_cache ? std::optional<std::string>(old_cache) : std::nullopt;
  std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;

  setenv("XDG_CACHE_HOME", "/var/cache-of-user", 1);
  EXPECT_EQ(portal_token_path(), fs::path("/var/cache-of-user/vorlacast/portal-restore-token"));
  setenv("XDG_CACHE_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(portal_token_path(), fs::path("/home/someone/.cache/vorlacast/portal-restore-token"));
  unsetenv("HOME");
  auto pw = restore_token::passwd_home();
  ASSERT_TRUE(pw) << "this user has no entry in the password database";
  EXPECT_EQ(portal_token_path(), fs::path(*pw) / ".cache/vorlacast/portal-restore-token");
  // Never the shared /tmp/.cache of an unset HOME.
  EXPECT_NE(portal_token_path(), fs::path("/tmp/.cache/vorlacast/portal-restore-token"));

  saved_cache ? setenv("XDG_CACHE_HOME", saved_cache->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
}

class RestoreTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/restore-token-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    path_ = root_ / "cache" / "vorlacast" / "portal-restore-token";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Names in the token's directory other than the token itself.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) {
      if (e.path().filename() != path_.filename()) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(RestoreTokenFile, ReadGivesTheWholeContentOfAPlainTextFileOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> expected;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  const Case cases[] = {
      {"plain token", [](const fs::path& p) { write_file(p, "3b7e2c1a-0000-4000-8000-0123456789ab"); },
       "3b7e2c1a-0000-4000-8000-0123456789ab"},
      {"newline kept", [](const fs::path& p) { write_file(p, "tok\n"); }, "tok\n"},
      {"blanks kept", [](const fs::path& p) { write_file(p, "  tok \t"); }, "  tok \t"},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, ""},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "to\xff\xfek"); }, std::nullopt},
      {"missing", [](const fs::path& p) { fs::create_directories(p.parent_path()); }, std::nullopt},
      {"missing directory", [](const fs::path&) {}, std::nullopt},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt},
      {"larger than a token can be", [](const fs::path& p) { write_file(p, std::string(64 * 1024 + 1, 'a')); },
       std::nullopt},
      {"largest accepted", [](const fs::path& p) { write_file(p, std::string(64 * 1024, 'a')); },
       std::string(64 * 1024, 'a')},
      {"a link to a token",
       [&](const fs::path& p) {
         write_file(elsewhere / "token", "linked");
         fs::create_directories(p.parent_path());
         fs::create_symlink(elsewhere / "token", p);
       },
       std::nullopt},
      {"directory is a link",
       [&](const fs::path& p) {
         write_file(elsewhere / "portal-restore-token", "linked");
         fs::create_directories(p.parent_path().parent_path());
         fs::create_directory_symlink(elsewhere, p.parent_path());
       },
       std::nullopt},
      {"our directory writable by others: narrowed, our token read",
       [](const fs::path& p) {
         write_file(p, "ours");
         fs::permissions(p.parent_path(), fs::perms::all);
       },
       "ours"},
      {"a FIFO does not hold the read",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    fs::remove_all(elsewhere);
    c.make(path_);
    EXPECT_EQ(restore_token::read(path_), c.expected);
  }
  EXPECT_EQ(restore_token::read(fs::path()), std::nullopt);
}

TEST_F(RestoreTokenFile, SaveMakesPrivateDirectoriesAndAPrivateFileWithExactlyTheBytes) {
  path_ = root_ / "a" / "b" / "cache" / "vorlacast" / "portal-restore-token";
  const std::string token = "tok\nen \xc3\xa9";
  ASSERT_TRUE(restore_token::save(path_, token));
  EXPECT_EQ(read_file(path_), token);
  EXPECT_EQ(mode_of(path_), 0600u);
  for (auto dir = path_.parent_path(); dir != root_; dir = dir.parent_path()) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  EXPECT_TRUE(strays().empty());

  // A second save replaces the content whole.
  ASSERT_TRUE(restore_token::save(path_, "b"));
  EXPECT_EQ(read_file(path_), "b");
  EXPECT_TRUE(strays().empty());
  ASSERT_TRUE(restore_token::save(path_, ""));
  EXPECT_EQ(read_file(path_), "");
  EXPECT_EQ(restore_token::read(path_), "");

  // A directory of ours that others could write to (made under umask 002)
  // is narrowed, and the token saved in it.
  fs::permissions(path_.parent_path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                           fs::perms::others_exec);
  ASSERT_TRUE(restore_token::save(path_, "c"));
  EXPECT_EQ(read_file(path_), "c");
  EXPECT_EQ(mode_of(path_.parent_path()), 0700u);
}

TEST_F(RestoreTokenFile, SaveReplacesTheFileInsteadOfWritingThroughIt) {
  // An existing file readable by others becomes a fresh private file.
  write_file(path_, "old token", 0644);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(restore_token::save(path_, "new"));
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed into place";
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(read_file(path_), "new");

  // A link in the token's place is replaced; what it points at is untouched.
  const fs::path victim = root_ / "victim";
  write_file(victim, "precious", 0644);
  fs::remove(path_);
  fs::create_symlink(victim, path_);
  ASSERT_TRUE(restore_token::save(path_, "tok"));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read_file(path_), "tok");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
}

TEST_F(RestoreTokenFile, SaveFailsQuietlyWhereNoPrivateFileCanBeMade) {
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path path;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  const Case cases[] = {
      {"cache runs through a file", [&] { write_file(root_ / "file", "x"); },
       root_ / "file" / "vorlacast" / "portal-restore-token"},
      {"token directory is a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(root_ / "cache");
         fs::create_directory_symlink(elsewhere, root_ / "cache" / "vorlacast");
       },
       path_},
      {"token path is a directory", [&] { fs::create_directories(path_); }, path_},
      {"no place at all", [] {}, fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.make();
    EXPECT_FALSE(restore_token::save(c.path, "tok"));
    if (!c.path.empty()) {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(c.path))) << "a token was written";
    }
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "wrote through a link";
    }
  }
}

TEST_F(RestoreTokenFile, SaveKeepsOnlyATokenThatReadGivesBack) {
  ASSERT_TRUE(restore_token::save(path_, "old"));
  const std::string largest(64 * 1024, 't');
  ASSERT_TRUE(restore_token::save(path_, largest));
  EXPECT_EQ(restore_token::read(path_), largest);
  EXPECT_FALSE(restore_token::save(path_, largest + "t"));
  EXPECT_EQ(restore_token::read(path_), largest) << "the file was touched";
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace core
