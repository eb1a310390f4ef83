// The HLS output directory: where it is, its mode, what an unusable
// XDG_RUNTIME_DIR gives, and the clearing that keeps old playlists away
// from a new session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/http_server.h"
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
  auto d = hls_output_dir("dlna-mirror");
  ::umask(old_umask);
  ASSERT_TRUE(d) << d.error().long_form();
  EXPECT_EQ(*d, dir_ / "vorlacast" / ("dlna-mirror-" + std::to_string(getpid())));
  EXPECT_EQ(mode_of(dir_ / "vorlacast"), 0700u);
  EXPECT_EQ(mode_of(*d), 0700u);
  // An existing directory is taken as it is.
  std::ofstream(*d / "keep") << "x";
  auto again = hls_output_dir("dlna-mirror");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *d);
  EXPECT_TRUE(fs::exists(*d / "keep"));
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
            (std::vector<std::string>{"failed to create HLS output dir " + expected.string(), "Not a directory (os error 20)"}));
}

TEST_F(RuntimeDir, ClearingRemovesFilesAndLinksOnly) {
  const auto out = dir_ / "out";
  fs::create_directories(out / "nested");
  for (const char* f : {"playlist.m3u8", "segment00000.ts", "segment00001.ts", "playlist.m3u8.tmp"})
    std::ofstream(out / f) << "old";
  std::ofstream(dir_ / "target") << "must stay";
  fs::create_symlink(dir_ / "target", out / "link.ts");
  std::ofstream(out / "nested" / "inner.ts") << "kept";
  ASSERT_TRUE(clear_hls_output(out));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(out)) left.push_back(fs::relative(e.path(), out).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"nested", "nested/inner.ts"}));
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  // A directory that is not there yet is already clear.
  EXPECT_TRUE(clear_hls_output(dir_ / "absent"));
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
