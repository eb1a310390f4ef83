// Lookup of the bus socket: the configuration file, tilde expansion and the
// runtime-directory fallback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/vorla-utils/scoped_env.h"
#include "vorla-utils/bus_config.h"

namespace {

namespace fs = std::filesystem;
using vorla_test::ScopedEnv;

struct ConfigCase {
  const char* name;
  std::string text;
  std::optional<std::string> socket_path;  // absent: document unusable
};

TEST(ParseBusConfig, ReadsOnlyAWellTypedDocument) {
  const ConfigCase cases[] = {
      {"empty document", "", ""},
      {"standard table", "[daemon]\nsocket_path = \"/run/bus.sock\"\n", "/run/bus.sock"},
      {"inline table", "daemon = { socket_path = \"/x\" }\n", "/x"},
      {"dotted key", "daemon.socket_path = \"/y\"\n", "/y"},
      {"literal string", "[daemon]\nsocket_path = '~/a b'\n", "~/a b"},
      {"byte-order mark", "\xEF\xBB\xBF[daemon]\nsocket_path = \"/bom\"\n", "/bom"},
      {"table without socket_path", "[daemon]\nother = 1\n", ""},
      {"no daemon table", "[client]\nsocket_path = \"/nope\"\n", ""},
      {"unknown keys and tables beside",
       "title = \"x\"\n[daemon]\nlog = \"debug\"\nsocket_path = \"/z\"\n[daemon.extra]\nk = 1\n[other]\nv = [1, 2]\n",
       "/z"},
      {"socket_path a number", "[daemon]\nsocket_path = 5\n", std::nullopt},
      {"socket_path an array", "[daemon]\nsocket_path = [\"/a\"]\n", std::nullopt},
      {"daemon a string", "daemon = \"/a\"\n", std::nullopt},
      {"daemon a number", "daemon = 1\n", std::nullopt},
      {"daemon an array of tables", "[[daemon]]\nsocket_path = \"/a\"\n", std::nullopt},
      {"syntax error elsewhere", "[daemon]\nsocket_path = \"/a\"\n[broken\n", std::nullopt},
      {"duplicate key", "[daemon]\nsocket_path = \"/a\"\nsocket_path = \"/b\"\n", std::nullopt},
      {"duplicate table", "[daemon]\nsocket_path = \"/a\"\n[daemon]\nx = 1\n", std::nullopt},
      {"invalid UTF-8", "[daemon]\nsocket_path = \"/a\xFF\"\n", std::nullopt},
      {"unterminated string", "[daemon]\nsocket_path = \"/a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vorla::parse_bus_config(c.text);
    if (!c.socket_path) {
      EXPECT_FALSE(config.has_value());
    } else {
      ASSERT_TRUE(config.has_value());
      EXPECT_EQ(config->daemon.socket_path, *c.socket_path);
    }
  }
}

struct TildeCase {
  const char* name;
  std::optional<std::string> home;
  std::string path;
  std::string expected;
};

TEST(ExpandTilde, ReplacesOnlyALeadingTildeWithHome) {
  const TildeCase cases[] = {
      {"tilde alone", "/home/u", "~", "/home/u"},
      {"tilde slash", "/home/u", "~/run/bus.sock", "/home/u/run/bus.sock"},
      {"home with trailing slash", "/home/u/", "~/x", "/home/u/x"},
      {"rest that is absolute", "/home/u", "~//x", "/x"},
      {"empty home", "", "~/x", "x"},
      {"empty home, tilde alone", "", "~", ""},
      {"tilde and user name", "/home/u", "~bob/x", "~bob/x"},
      {"tilde later", "/home/u", "/a/~/x", "/a/~/x"},
      {"relative path", "/home/u", "run/x", "run/x"},
      {"home unset", std::nullopt, "~/x", "~/x"},
      {"home not UTF-8", "/home/\xFF", "~/x", "~/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", c.home);
    EXPECT_EQ(vorla::expand_tilde(c.path).native(), c.expected);
  }
}

class ResolveSocketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorla_cfg.XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".config" / "vorla");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_config(const std::string& text) {
    std::ofstream out(home_ / ".config" / "vorla" / "vorlad.toml", std::ios::binary);
    out << text;
  }

  fs::path root_;
  fs::path home_;
};

struct ResolveCase {
  const char* name;
  std::optional<std::string> config;  // absent: no file
  std::optional<std::string> xdg;     // "$ROOT" stands for the test's directory
  std::string expected;               // "$ROOT" and "$HOME" expanded
};

std::string expand(std::string text, const fs::path& root, const fs::path& home) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"$ROOT", root.native()}, {"$HOME", home.native()}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(ResolveSocketPath, FollowsConfigurationThenRuntimeDirectory) {
  const ResolveCase cases[] = {
      {"no file", std::nullopt, "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"no file, runtime dir unset", std::nullopt, std::nullopt, "/tmp/vorla/vorlad.sock"},
      {"no file, runtime dir empty", std::nullopt, "", "/tmp/vorla/vorlad.sock"},
      {"no file, runtime dir not UTF-8", std::nullopt, "/run/\xFF", "/tmp/vorla/vorlad.sock"},
      {"configured with tilde", "[daemon]\nsocket_path = \"~/run/bus.sock\"\n", "$ROOT/run", "$HOME/run/bus.sock"},
      {"configured absolute", "[daemon]\nsocket_path = \"/srv/bus.sock\"\n", "$ROOT/run", "/srv/bus.sock"},
      {"configured relative", "[daemon]\nsocket_path = \"rel/bus.sock\"\n", "$ROOT/run", "rel/bus.sock"},
      {"configured tilde alone", "[daemon]\nsocket_path = \"~\"\n", "$ROOT/run", "$HOME"},
      {"empty socket_path", "[daemon]\nsocket_path = \"\"\n", "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"table without socket_path", "[daemon]\n", "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"file without daemon table", "[x]\ny = 1\n", "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"socket_path a number", "[daemon]\nsocket_path = 7\n", "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"daemon a string", "daemon = \"/srv/bus.sock\"\n", "$ROOT/run", "$ROOT/run/vorla/vorlad.sock"},
      {"syntax error beside a usable path", "[daemon]\nsocket_path = \"/srv/bus.sock\"\n= oops\n", "$ROOT/run",
       "$ROOT/run/vorla/vorlad.sock"},
      {"file not UTF-8", "[daemon]\nsocket_path = \"/srv/bus.sock\"\n# \xC0\n", "$ROOT/run",
       "$ROOT/run/vorla/vorlad.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", home_.native());
    env.set("XDG_RUNTIME_DIR", c.xdg ? std::optional<std::string>(expand(*c.xdg, root_, home_)) : std::nullopt);
    fs::remove(home_ / ".config" / "vorla" / "vorlad.toml");
    if (c.config) write_config(*c.config);
    EXPECT_EQ(vorla::resolve_socket_path().native(), expand(c.expected, root_, home_));
  }
}

TEST_F(ResolveSocketPath, ReadsTheFileAgainOnEveryCall) {
  ScopedEnv env;
  env.set("HOME", home_.native());
  env.set("XDG_RUNTIME_DIR", root_.native());
  write_config("[daemon]\nsocket_path = \"/first.sock\"\n");
  EXPECT_EQ(vorla::resolve_socket_path(), fs::path("/first.sock"));
  write_config("[daemon]\nsocket_path = \"/second.sock\"\n");
  EXPECT_EQ(vorla::resolve_socket_path(), fs::path("/second.sock"));
}

TEST_F(ResolveSocketPath, EmptyHomeDoesNotReadAFileRelativeToTheCurrentDirectory) {
  // An empty HOME sends the lookup to the password database's home
  // directory, never to ".config/vorla/vorlad.toml" under the current one.
  ScopedEnv env;
  env.set("HOME", "");
  env.set("XDG_RUNTIME_DIR", root_.native());
  fs::create_directories(root_ / ".config" / "vorla");
  {
    std::ofstream out(root_ / ".config" / "vorla" / "vorlad.toml");
    out << "[daemon]\nsocket_path = \"/from-cwd.sock\"\n";
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const fs::path resolved = vorla::resolve_socket_path();
  fs::current_path(cwd);
  EXPECT_NE(resolved, fs::path("/from-cwd.sock"));
}

}  // namespace
