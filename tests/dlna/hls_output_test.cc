// The HLS output directory: where it is, its mode, what an unusable or a
// hostile XDG_RUNTIME_DIR gives, the clearing that keeps old playlists away
// from a new session, and the removal of the directory (its own at teardown,
// those of dead processes at the next start).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/hls_output.h"
#include "core/http_server.h"
#include "tests/support/peer_required.h"
#include "tests/vorla-utils/scoped_env.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlacast-xdg-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void set_runtime_dir(const std::optional<std::string>& value) { env_.set("XDG_RUNTIME_DIR", value); }

  fs::path dir_;
  vorla_test::ScopedEnv env_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(RuntimeDir, OutputDirIsPrivateAndPerProcess) {
  set_runtime_dir(dir_.string());
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  auto opened = hls_output_dir("dlna-mirror");
  ::umask(old_umask);
  ASSERT_TRUE(opened) << opened.error().long_form();
  const fs::path d = opened->path;
  EXPECT_EQ(d, dir_ / "vorlacast" / ("dlna-mirror-" + std::to_string(getpid())));
  EXPECT_EQ(opened->name, "dlna-mirror-" + std::to_string(getpid()));
  EXPECT_EQ(mode_of(dir_ / "vorlacast"), 0700u);
  EXPECT_EQ(mode_of(d), 0700u);
  // An existing directory is taken as it is.
  std::ofstream(d / "keep") << "x";
  auto again = hls_output_dir("dlna-mirror");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, d);
  EXPECT_TRUE(fs::exists(d / "keep"));
}

TEST_F(RuntimeDir, UnusableRuntimeDir) {
  set_runtime_dir(std::nullopt);
  auto unset = hls_output_dir("dlna-mirror");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().outermost(), "XDG_RUNTIME_DIR is not set");

  set_runtime_dir("");
  auto empty = hls_output_dir("dlna-mirror");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().outermost(), "XDG_RUNTIME_DIR is not set");

  set_runtime_dir(dir_.string() + "/\xff");
  auto not_utf8 = hls_output_dir("dlna-mirror");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().outermost(), "XDG_RUNTIME_DIR is not set");

  // A file where a directory must be.
  std::ofstream(dir_ / "file") << "x";
  set_runtime_dir((dir_ / "file").string());
  auto blocked = hls_output_dir("dlna-mirror");
  ASSERT_FALSE(blocked);
  const auto expected = dir_ / "file" / "vorlacast" / ("dlna-mirror-" + std::to_string(getpid()));
  EXPECT_EQ(blocked.error().chain(),
            (std::vector<std::string>{"failed to create HLS output dir " + expected.string(),
                                      "failed to create directory " + (dir_ / "file" / "vorlacast").string(),
                                      "Not a directory (os error 20)"}));
}

TEST_F(RuntimeDir, ClearingRemovesFilesAndLinksOnly) {
  const auto out = dir_ / "out";
  fs::create_directories(out / "nested");
  for (const char* f : {"playlist.m3u8", "segment00000.ts", "segment00001.ts", "playlist.m3u8.tmp"})
    std::ofstream(out / f) << "old";
  std::ofstream(dir_ / "target") << "must stay";
  fs::create_symlink(dir_ / "target", out / "link.ts");
  std::ofstream(out / "nested" / "inner.ts") << "kept";
  base::UniqueFd fd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(clear_hls_output(fd, out));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(out)) left.push_back(fs::relative(e.path(), out).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"nested", "nested/inner.ts"}));
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  // Clearing an emptied directory again is fine.
  EXPECT_TRUE(clear_hls_output(fd, out));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The files of the user that a planted link could aim the clearing at.
class HostileRuntimeDir : public RuntimeDir {
 protected:
  void SetUp() override {
    RuntimeDir::SetUp();
    documents_ = dir_ / "Documents";
    fs::create_directories(documents_);
    for (const char* f : {"thesis.odt", "taxes.pdf"}) std::ofstream(documents_ / f) << "precious";
    shared_ = dir_ / "shared";
    fs::create_directories(shared_);
    ::chmod(shared_.c_str(), 01777);
    set_runtime_dir(shared_.string());
    output_ = shared_ / "vorlacast" / ("dlna-mirror-" + std::to_string(getpid()));
  }
  // The output refused, the error naming the output and, in its cause, the
  // directory at fault; the documents untouched.
  void expect_refused(const char* what, const fs::path& at_fault) {
    auto opened = hls_output_dir("dlna-mirror");
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error().outermost(), "failed to create HLS output dir " + output_.string()) << what;
    ASSERT_GE(opened.error().chain().size(), 2u) << what;
    EXPECT_EQ(opened.error().chain()[1].rfind(at_fault.string() + " is not a private directory of this user", 0), 0u)
        << what << ": " << opened.error().long_form();
    EXPECT_EQ(names_in(documents_), (std::vector<std::string>{"taxes.pdf", "thesis.odt"})) << what;
  }
  fs::path documents_, shared_, output_;
};

// A vorlacast/ of ours that others can write to (made under a umask of 002,
// say) is narrowed and used; a link planted in it while it was open is
// still refused.
TEST_F(HostileRuntimeDir, OurOpenDirectoriesAreNarrowedAndLinksInThemRefused) {
  struct Case {
    const char* what;
    mode_t service_dir_mode;
    bool plant_link;  // the output a link to the documents
  };
  const Case cases[] = {
      {"vorlacast/ writable by everyone, the output a link", 0777, true},
      {"vorlacast/ writable by the group", 0775, false},
      {"the output a link in a private vorlacast/", 0700, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared_ / "vorlacast");
    fs::create_directory(shared_ / "vorlacast");
    ::chmod((shared_ / "vorlacast").c_str(), c.service_dir_mode);
    if (c.plant_link) {
      fs::create_directory_symlink(documents_, output_);
      expect_refused(c.what, output_);
    } else {
      auto opened = hls_output_dir("dlna-mirror");
      ASSERT_TRUE(opened) << c.what << ": " << opened.error().long_form();
      EXPECT_EQ(mode_of(output_), 0700u) << c.what;
    }
    EXPECT_EQ(mode_of(shared_ / "vorlacast"), 0700u) << c.what;
  }
}

TEST_F(HostileRuntimeDir, DirectoriesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) PEER_UNAVAILABLE("making a directory of another user needs root");
  const uid_t other = 65534;
  struct Case {
    const char* what;
    bool service_dir_theirs;
    mode_t service_dir_mode;
    fs::path at_fault;
  };
  const Case cases[] = {
      {"vorlacast/ theirs and open to all, the output a link", true, 0777, shared_ / "vorlacast"},
      {"vorlacast/ theirs, closed", true, 0700, shared_ / "vorlacast"},
      {"the output theirs", false, 0700, output_},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared_ / "vorlacast");
    fs::create_directory(shared_ / "vorlacast");
    ::chmod((shared_ / "vorlacast").c_str(), c.service_dir_mode);
    if (c.service_dir_theirs) {
      fs::create_directory_symlink(documents_, output_);
      ASSERT_EQ(::lchown(output_.c_str(), other, other), 0);
      ASSERT_EQ(::chown((shared_ / "vorlacast").c_str(), other, other), 0);
    } else {
      fs::create_directory(output_);
      ASSERT_EQ(::chown(output_.c_str(), other, other), 0);
    }
    expect_refused(c.what, c.at_fault);
  }
}

TEST_F(RuntimeDir, RemovingTheOutputTakesTheDirectoryAndNeverFollowsLinks) {
  set_runtime_dir(dir_.string());
  std::ofstream(dir_ / "target") << "must stay";
  auto opened = hls_output_dir("dlna-mirror");
  ASSERT_TRUE(opened) << opened.error().long_form();
  for (const char* f : {"playlist.m3u8", "segment00000.ts", "playlist.m3u8.tmp"})
    std::ofstream(opened->path / f) << "x";
  fs::create_symlink(dir_ / "target", opened->path / "segment00001.ts");
  ASSERT_TRUE(remove_hls_output(*opened));
  EXPECT_FALSE(fs::exists(fs::symlink_status(opened->path)));
  EXPECT_TRUE(fs::is_directory(dir_ / "vorlacast"));
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  // Already gone: nothing to do.
  EXPECT_TRUE(remove_hls_output(*opened));
  // An output that was never opened.
  EXPECT_TRUE(remove_hls_output(HlsOutputDir{}));
}

// A process id that no process holds any more.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(RuntimeDir, SweepTakesOnlyOutputsOfDeadProcesses) {
  set_runtime_dir(dir_.string());
  // Nothing to sweep before the service ever made its directory.
  auto none = sweep_stale_hls_outputs("dlna-mirror");
  ASSERT_TRUE(none) << none.error().long_form();
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "vorlacast"));

  const fs::path root = dir_ / "vorlacast";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  fs::create_directories(dir_ / "Documents");
  std::ofstream(dir_ / "Documents" / "letter.txt") << "precious";
  const std::string dead = "dlna-mirror-" + std::to_string(dead_pid());
  const std::string dead_empty = "dlna-mirror-" + std::to_string(dead_pid());
  const std::string dead_link = "dlna-mirror-" + std::to_string(dead_pid());
  const std::string dead_file = "dlna-mirror-" + std::to_string(dead_pid());
  const std::string mine = "dlna-mirror-" + std::to_string(getpid());
  const std::string running = "dlna-mirror-1";
  fs::create_directories(root / dead);
  for (const char* f : {"playlist.m3u8", "segment00000.ts"}) std::ofstream(root / dead / f) << "x";
  fs::create_symlink(dir_ / "Documents" / "letter.txt", root / dead / "segment00001.ts");
  fs::create_directories(root / dead_empty);
  fs::create_directory_symlink(dir_ / "Documents", root / dead_link);
  std::ofstream(root / dead_file) << "not a directory";
  for (const std::string& kept : {mine, running, std::string("dlna-mirror-x1"), std::string("other-12"),
                                  std::string("dlna-mirror-")})
    fs::create_directories(root / kept);
  std::ofstream(root / mine / "playlist.m3u8") << "in use";

  auto swept = sweep_stale_hls_outputs("dlna-mirror");
  ASSERT_TRUE(swept) << swept.error().long_form();
  EXPECT_EQ(*swept, 2u);
  std::vector<std::string> expected{mine, running, "dlna-mirror-x1", "other-12", "dlna-mirror-", dead_link, dead_file};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(root), expected);
  EXPECT_EQ(names_in(root / mine), std::vector<std::string>{"playlist.m3u8"});
  EXPECT_EQ(names_in(dir_ / "Documents"), std::vector<std::string>{"letter.txt"});

  // A vorlacast/ that is not ours is not swept.
  if (::geteuid() != 0) PEER_UNAVAILABLE("making a directory of another user needs root");
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto refused = sweep_stale_hls_outputs("dlna-mirror");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().outermost().find("is not a private directory of this user"), std::string::npos);
}

TEST(HlsText, TokenIsRedactedForLogs) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(redact_token("http://10.0.0.1:4000/" + t + "/playlist.m3u8", t),
            "http://10.0.0.1:4000/<token>/playlist.m3u8");
  EXPECT_EQ(redact_token("/" + t + t + "/x", t), "/<token><token>/x");
  EXPECT_EQ(redact_token("/other/x", t), "/other/x");
  EXPECT_EQ(redact_token("/x", ""), "/x");
}

}  // namespace
}  // namespace core
