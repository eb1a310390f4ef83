// portal_open and portal_close against the fake ScreenCast portal on a
// private session bus: the requests and their options as the portal sees
// them, the restore token on disk, every failure with its texts and the
// Close calls that must (and must not) follow.
#include "core/capture/portal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "tests/base/log_capture.h"
#include "tests/capture/file_helpers.h"
#include "tests/peers/fake_portal/fake_portal.h"
#include "tests/support/peer_required.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_portal::FakePortal;
using fake_portal::Json;
using capture_testing::mode_of;

constexpr const char* kSessionRoot = "/org/freedesktop/portal/desktop/session/";
constexpr const char* kRequestRoot = "/org/freedesktop/portal/desktop/request/";

Json typed(const char* signature, Json value) { return Json::array({signature, std::move(value)}); }

std::string sender_element(std::string sender) {
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender) c = c == '.' ? '_' : c;
  return sender;
}

// A valid object-path element: [A-Za-z0-9_]+.
bool path_element(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    portal_ = new FakePortal();
    if (!portal_->unavailable()) setenv("DBUS_SESSION_BUS_ADDRESS", portal_->address().c_str(), 1);
    runtime_ = base::Runtime::build(2).value().release();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    delete portal_;
    portal_ = nullptr;
  }

  void SetUp() override {
    if (auto why = portal_->unavailable()) PEER_UNAVAILABLE(*why);
    char dir[] = "/tmp/portal-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    token_path_ = root_ / "cache" / "vorlacast" / "portal-restore-token";
    script({});
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  static void script(const Json& s) { portal_->set_script(s); }
  static base::Result<PortalCapture> open(PortalLimits limits = {}) {
    return runtime_->block_on(portal_open(limits));
  }
  static base::Result<void> close(PortalCapture capture) {
    return runtime_->block_on(portal_close(std::move(capture)));
  }
  static std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : portal_->records()) out.push_back(r.at("method"));
    return out;
  }
  // The session object CreateSession made, from what the client sent.
  static std::string session_path() {
    auto created = portal_->calls("CreateSession");
    if (created.empty()) return "";
    const auto& r = created.back();
    return std::string(kSessionRoot) + sender_element(r.at("sender")) + "/" +
           r.at("options").at("session_handle_token").at(1).get<std::string>();
  }

  void write_token(const std::string& bytes) { capture_testing::write_file(token_path_, bytes); }
  std::optional<std::string> token_on_disk() const {
    if (!fs::exists(fs::symlink_status(token_path_))) return std::nullopt;
    return capture_testing::read_file(token_path_);
  }

  static FakePortal* portal_;
  static base::Runtime* runtime_;
  fs::path root_;
  fs::path token_path_;
};

FakePortal* PortalTest::portal_ = nullptr;
base::Runtime* PortalTest::runtime_ = nullptr;

TEST_F(PortalTest, FirstStartSendsTheExactRequestsAndKeepsTheReturnedToken) {
  script({{"Start", {{"streams", {57}}, {"restore_token", "3b7e2c1a-0000-4000-8000-0123456789ab"}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  EXPECT_TRUE(capture->is_open());
  EXPECT_EQ(capture->node_id(), 57u);

  auto records = portal_->records();
  ASSERT_EQ(methods(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start"}));
  const auto& create = records[0];
  const auto& select = records[1];
  const auto& start = records[2];

  // CreateSession: two fresh tokens and nothing else.
  const auto& create_options = create.at("options");
  ASSERT_EQ(create_options.size(), 2u) << create_options;
  ASSERT_EQ(create_options.at("handle_token").at(0), "s");
  ASSERT_EQ(create_options.at("session_handle_token").at(0), "s");
  const std::string create_handle = create_options.at("handle_token").at(1);
  const std::string session_token = create_options.at("session_handle_token").at(1);

  // SelectSources: on the session CreateSession made, with the fixed options;
  // no restore token without a file, persist_mode all the same.
  EXPECT_EQ(select.at("session_handle"), session_path());
  const std::string select_handle = select.at("options").at("handle_token").at(1);
  EXPECT_EQ(select.at("options"), (Json{{"handle_token", typed("s", select_handle)},
                                        {"types", typed("u", 3)},
                                        {"multiple", typed("b", false)},
                                        {"cursor_mode", typed("u", 2)},
                                        {"persist_mode", typed("u", 2)}}));

  // Start: the same session, no parent window, only a handle token.
  EXPECT_EQ(start.at("session_handle"), session_path());
  EXPECT_EQ(start.at("parent_window"), "");
  const std::string start_handle = start.at("options").at("handle_token").at(1);
  EXPECT_EQ(start.at("options"), (Json{{"handle_token", typed("s", start_handle)}}));

  // The tokens name distinct request objects (and the session).
  std::set<std::string> tokens{create_handle, session_token, select_handle, start_handle};
  EXPECT_EQ(tokens.size(), 4u);
  for (const auto& t : tokens) EXPECT_TRUE(path_element(t)) << t;
  // Every call came over the one connection.
  EXPECT_EQ(select.at("sender"), create.at("sender"));
  EXPECT_EQ(start.at("sender"), create.at("sender"));

  // The token on disk: exactly the bytes, private file in a private directory.
  EXPECT_EQ(token_on_disk(), "3b7e2c1a-0000-4000-8000-0123456789ab");
  EXPECT_EQ(mode_of(token_path_), 0600u);
  EXPECT_EQ(mode_of(token_path_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(token_path_.parent_path().parent_path()), 0700u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(token_path_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  EXPECT_TRUE(portal_->calls("Close").empty());
  auto closed = close(std::move(*capture));
  ASSERT_TRUE(closed) << closed.error().long_form();
  // portal_close waits for the reply: the Close is recorded by now.
  auto closes = portal_->calls("Close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("session_handle"), session_path());
}

TEST_F(PortalTest, TheTokenFileDecidesTheRestoreTokenSent) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> sent;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  const Case cases[] = {
      {"plain token", [&] { write_token("3b7e2c1a-0000-4000-8000-0123456789ab"); },
       "3b7e2c1a-0000-4000-8000-0123456789ab"},
      {"a newline is part of the token", [&] { write_token("tok\n"); }, "tok\n"},
      {"an empty file sends an empty token", [&] { write_token(""); }, ""},
      {"not UTF-8 counts as no file", [&] { write_token("t\xffk"); }, std::nullopt},
      {"an inner NUL cannot be sent: no token", [&] { write_token(std::string("t\0k", 3)); }, std::nullopt},
      {"no file", [] {}, std::nullopt},
      {"a link is not followed",
       [&] {
         fs::create_directories(elsewhere);
         std::ofstream(elsewhere / "t") << "linked";
         fs::create_directories(token_path_.parent_path());
         fs::create_symlink(elsewhere / "t", token_path_);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    fs::remove_all(elsewhere);
    c.make();
    script({});
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
    auto select = portal_->calls("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    const auto& options = select[0].at("options");
    if (c.sent) {
      EXPECT_EQ(options.at("restore_token"), typed("s", *c.sent));
    } else {
      EXPECT_FALSE(options.contains("restore_token")) << options;
    }
    EXPECT_EQ(options.at("persist_mode"), typed("u", 2));
    ASSERT_TRUE(close(std::move(*capture)));
  }
}

TEST_F(PortalTest, AStartWithoutATokenLeavesTheFileAsItWas) {
  write_token("kept-token");
  struct stat before;
  ASSERT_EQ(stat(token_path_.c_str(), &before), 0);
  script({{"Start", {{"restore_token", nullptr}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  struct stat after;
  ASSERT_EQ(stat(token_path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(token_on_disk(), "kept-token");
  ASSERT_TRUE(close(std::move(*capture)));
}

TEST_F(PortalTest, ANewTokenReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path victim = root_ / "victim";
  capture_testing::write_file(victim, "precious");
  fs::create_directories(token_path_.parent_path());
  fs::create_symlink(victim, token_path_);
  script({{"Start", {{"restore_token", "fresh"}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  EXPECT_FALSE(fs::is_symlink(token_path_));
  EXPECT_EQ(token_on_disk(), "fresh");
  EXPECT_EQ(mode_of(token_path_), 0600u);
  EXPECT_EQ(capture_testing::read_file(victim), "precious");
  ASSERT_TRUE(close(std::move(*capture)));
}

TEST_F(PortalTest, AnUnusableCacheLocationDoesNotStopTheCapture) {
  std::ofstream(root_ / "file") << "x";
  setenv("XDG_CACHE_HOME", (root_ / "file").c_str(), 1);  // the directory cannot be made under a file
  script({{"Start", {{"restore_token", "lost"}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  EXPECT_EQ(capture->node_id(), 42u);
  ASSERT_TRUE(close(std::move(*capture)));
}

// The token's directory and file as another local user may have left them.
// Only a directory of ours that nobody else can write to is used; anything
// else is warned about by path and neither gives a token nor keeps one.
TEST_F(PortalTest, OnlyOurOwnPrivateTokenDirectoryAndFileAreUsed) {
  constexpr uid_t kOther = 65534;  // nobody
  const fs::path dir = token_path_.parent_path();
  const fs::path elsewhere = root_ / "elsewhere";
  auto make_dir = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  auto give_away = [](const fs::path& p) { return geteuid() == 0 && lchown(p.c_str(), kOther, kOther) == 0; };
  struct Case {
    const char* name;
    // Builds the scene; false when it needs root to build.
    std::function<bool()> plant;
    std::optional<std::string> sent;  // the restore token SelectSources carries
    bool saved;                       // the portal's new token is on disk afterwards
    std::optional<std::string> warned_path;  // a warning names this path
    std::optional<mode_t> dir_mode;          // the directory's mode afterwards
  };
  const Case cases[] = {
      {"another user's directory holding their token",
       [&] {
         make_dir(dir, 0755);
         capture_testing::write_file(token_path_, "planted-secret", 0644);
         return give_away(token_path_) && give_away(dir);
       },
       std::nullopt, false, dir.string(), 0755},
      {"our directory writable by everyone, their token in it: narrowed, their token ignored",
       [&] {
         make_dir(dir, 0777);
         capture_testing::write_file(token_path_, "planted-secret", 0644);
         return give_away(token_path_);
       },
       std::nullopt, true, token_path_.string(), 0700},
      {"our directory writable by the group (umask 002) is narrowed and used",
       [&] {
         make_dir(dir, 0775);
         capture_testing::write_file(token_path_, "our-old-secret", 0600);
         return true;
       },
       "our-old-secret", true, std::nullopt, 0700},
      {"our directory readable by others is narrowed and used",
       [&] {
         make_dir(dir, 0755);
         capture_testing::write_file(token_path_, "our-old-secret", 0644);
         return true;
       },
       "our-old-secret", true, std::nullopt, 0700},
      {"their token in our private directory",
       [&] {
         make_dir(dir, 0700);
         capture_testing::write_file(token_path_, "planted-secret", 0644);
         return give_away(token_path_);
       },
       std::nullopt, true, token_path_.string(), 0700},
      {"the directory is a link to theirs",
       [&] {
         make_dir(elsewhere, 0700);
         capture_testing::write_file(elsewhere / "portal-restore-token", "planted-secret", 0644);
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(elsewhere, dir);
         return give_away(elsewhere / "portal-restore-token") && give_away(elsewhere);
       },
       std::nullopt, false, dir.string(), std::nullopt},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    fs::remove_all(elsewhere);
    if (!c.plant()) {
      not_run.push_back(c.name);
      continue;
    }
    base::testing::LogCapture logs("warn");
    script({{"Start", {{"restore_token", "fresh-secret"}}}});
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
    EXPECT_EQ(capture->node_id(), 42u);
    ASSERT_TRUE(close(std::move(*capture)));

    auto select = portal_->calls("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    const auto& options = select[0].at("options");
    if (c.sent) {
      EXPECT_EQ(options.at("restore_token"), typed("s", *c.sent));
    } else {
      EXPECT_FALSE(options.contains("restore_token")) << options;
    }
    EXPECT_EQ(options.at("persist_mode"), typed("u", 2));
    const bool fresh_on_disk = !fs::is_symlink(dir) && fs::exists(token_path_) &&
                               capture_testing::read_file(token_path_) == "fresh-secret";
    EXPECT_EQ(fresh_on_disk, c.saved);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(capture_testing::read_file(elsewhere / "portal-restore-token"), "planted-secret");
    }
    if (c.dir_mode) {
      EXPECT_EQ(mode_of(dir), *c.dir_mode);
    }
    const auto lines = base::testing::LogCapture::taken();
    if (c.warned_path) {
      EXPECT_TRUE(base::testing::LogCapture::contains({"WARN", "restore token", *c.warned_path})) << lines.size();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << "a token reached the log: " << line;
    }
  }
  if (!not_run.empty()) PEER_UNAVAILABLE(std::to_string(not_run.size()) + " cases need root to plant another user's files");
}

TEST_F(PortalTest, ATokenLongerThanAnyRestoreTokenIsNotKept) {
  struct Case {
    const char* name;
    size_t bytes;
    bool kept;
  };
  const Case cases[] = {
      {"the largest token read back", 64 * 1024, true},
      {"one byte more", 64 * 1024 + 1, false},
      {"half a megabyte", 512 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_token("old-token");
    base::testing::LogCapture logs("warn");
    script({{"Start", {{"restore_token", std::string(c.bytes, 'a')}}}});
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
    ASSERT_TRUE(close(std::move(*capture)));
    const auto on_disk = token_on_disk();
    ASSERT_TRUE(on_disk);
    // (compared whole, but not printed whole)
    EXPECT_TRUE(*on_disk == (c.kept ? std::string(c.bytes, 'a') : std::string("old-token")))
        << on_disk->size() << " bytes on disk";
    EXPECT_EQ(base::testing::LogCapture::contains({"WARN", "not saved", token_path_.string()}), !c.kept);
  }
}

TEST_F(PortalTest, SeveralStreamsGiveTheFirstOnesNode) {
  script({{"Start", {{"streams", {91, 17}}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  EXPECT_EQ(capture->node_id(), 91u);
  ASSERT_TRUE(close(std::move(*capture)));
}

// Only the first stream is used. An answer listing very many is refused at
// its message header, before it is read, and the next capture starts on a
// new connection.
TEST_F(PortalTest, AFloodOfStreamsIsRefusedBeforeItIsRead) {
  struct Case {
    const char* name;
    int extra_streams;
    bool opened;
  };
  const Case cases[] = {
      {"ten thousand streams (half a megabyte)", 10000, true},
      {"forty thousand streams (two megabytes)", 40000, false},
  };
  PortalLimits limits;
  limits.response = 30s;  // the fake takes a while to build the answer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"Start", {{"streams", {57}}, {"extra_streams", c.extra_streams}}}});
    auto capture = open(limits);
    if (c.opened) {
      ASSERT_TRUE(capture) << capture.error().long_form();
      EXPECT_EQ(capture->node_id(), 57u);
      ASSERT_TRUE(close(std::move(*capture)));
      continue;
    }
    ASSERT_FALSE(capture) << "opened node " << capture->node_id();
    ASSERT_EQ(capture.error().chain().size(), 2u) << capture.error().long_form();
    EXPECT_EQ(capture.error().outermost(), "the portal's answer to Start could not be read");
    EXPECT_NE(capture.error().chain()[1].find("larger than the 1048576 bytes the portal client reads"),
              std::string::npos)
        << capture.error().chain()[1];

    script({});
    auto next = open();
    ASSERT_TRUE(next) << next.error().long_form();
    EXPECT_EQ(next->node_id(), 42u);
    ASSERT_TRUE(close(std::move(*next)));
  }
}

TEST_F(PortalTest, EveryFailureHasItsTextItsCauseAndClosesWhatWasOpened) {
  const Json denied = {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "not for you"}};
  const std::string denied_cause = "org.freedesktop.DBus.Error.AccessDenied: not for you";
  const std::string cancelled = "the request was cancelled by the user (portal response 1)";
  const std::string ended = "the request was ended in some other way (portal response 2)";
  const std::string no_answer = "the portal did not answer in time";
  const char* create_failed = "failed to create a portal screencast session";
  const char* select_send = "failed to send SelectSources to the portal";
  const char* select_denied = "SelectSources request was denied or cancelled";
  const char* start_send = "failed to send Start to the portal";
  const char* start_cancelled = "screen cast was cancelled (user closed the portal picker)";
  const char* start_timed_out =
      "the portal did not answer Start in time (no choice in the portal picker within 0.3 s)";

  struct Case {
    const char* name;
    Json script;
    std::string outermost;
    std::optional<std::string> cause;  // nothing: the error has no cause
    std::vector<std::string> methods;  // as the portal saw them, Close included
  };
  const Case cases[] = {
      {"CreateSession cancelled", {{"CreateSession", {{"response", 1}}}}, create_failed, cancelled,
       {"CreateSession"}},
      {"CreateSession ended", {{"CreateSession", {{"response", 2}}}}, create_failed, ended, {"CreateSession"}},
      {"CreateSession odd code", {{"CreateSession", {{"response", 7}}}}, create_failed,
       "the portal answered with response code 7", {"CreateSession"}},
      {"CreateSession refused", {{"CreateSession", {{"error", denied}}}}, create_failed, denied_cause,
       {"CreateSession"}},
      // The portal made a session but gave no usable handle: the session its
      // own token names is closed all the same.
      {"CreateSession without a session", {{"CreateSession", {{"session_handle", false}}}}, create_failed,
       "the portal's answer carries no session handle", {"CreateSession", "Close"}},
      {"CreateSession with a handle that is no path", {{"CreateSession", {{"session_handle", "not a path"}}}},
       create_failed, "the portal's session handle is not an object path", {"CreateSession", "Close"}},
      {"CreateSession with an empty handle", {{"CreateSession", {{"session_handle", ""}}}}, create_failed,
       "the portal's session handle is not an object path", {"CreateSession", "Close"}},
      {"CreateSession unanswered", {{"CreateSession", {{"response", nullptr}}}}, create_failed, no_answer,
       {"CreateSession"}},
      {"SelectSources refused", {{"SelectSources", {{"error", denied}}}}, select_send, denied_cause,
       {"CreateSession", "SelectSources", "Close"}},
      {"SelectSources cancelled", {{"SelectSources", {{"response", 1}}}}, select_denied, cancelled,
       {"CreateSession", "SelectSources", "Close"}},
      {"SelectSources ended", {{"SelectSources", {{"response", 2}}}}, select_denied, ended,
       {"CreateSession", "SelectSources", "Close"}},
      // No answer in time is said as such, never as a refusal.
      {"SelectSources unanswered", {{"SelectSources", {{"response", nullptr}}}},
       "the portal did not answer SelectSources in time (0.3 s)", no_answer,
       {"CreateSession", "SelectSources", "Close"}},
      {"Start refused", {{"Start", {{"error", "org.freedesktop.portal.Error.Failed"}}}}, start_send,
       "org.freedesktop.portal.Error.Failed: scripted failure", {"CreateSession", "SelectSources", "Start", "Close"}},
      {"picker closed", {{"Start", {{"response", 1}, {"restore_token", "not-saved"}}}}, start_cancelled, cancelled,
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"Start ended", {{"Start", {{"response", 2}}}}, start_cancelled, ended,
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"Start unanswered", {{"Start", {{"response", nullptr}}}}, start_timed_out, no_answer,
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"picker still open at the limit", {{"Start", {{"delay_ms", 1500}, {"restore_token", "too-late"}}}},
       start_timed_out, no_answer, {"CreateSession", "SelectSources", "Start", "Close"}},
      {"zero streams", {{"Start", {{"streams", Json::array()}}}}, "portal returned zero streams", std::nullopt,
       {"CreateSession", "SelectSources", "Start", "Close"}},
      // PipeWire's "no id" would capture the default video source instead.
      {"first stream without a node", {{"Start", {{"streams", {4294967295u, 17}}}}},
       "portal returned no usable stream", "the first stream's node id is 4294967295, which names no node",
       {"CreateSession", "SelectSources", "Start", "Close"}},
  };
  PortalLimits limits;
  limits.response = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "cache");
    script(c.script);
    auto capture = open(limits);
    ASSERT_FALSE(capture) << "opened node " << capture->node_id();
    const auto& chain = capture.error().chain();
    EXPECT_EQ(chain.front(), c.outermost);
    if (c.cause) {
      ASSERT_EQ(chain.size(), 2u) << capture.error().long_form();
      EXPECT_EQ(chain[1], *c.cause);
    } else {
      EXPECT_EQ(chain.size(), 1u) << capture.error().long_form();
    }
    // Close (when due) was awaited: it is recorded already, on the session made.
    EXPECT_EQ(methods(), c.methods);
    auto closes = portal_->calls("Close");
    if (!closes.empty()) {
      EXPECT_EQ(closes[0].at("session_handle"), session_path());
    }
    EXPECT_FALSE(token_on_disk()) << "a token was saved from a failed Start";
  }
}

TEST_F(PortalTest, ATokenThatCameWithZeroStreamsIsStillKept) {
  script({{"Start", {{"streams", Json::array()}, {"restore_token", "kept-anyway"}}}});
  auto capture = open();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().outermost(), "portal returned zero streams");
  EXPECT_EQ(token_on_disk(), "kept-anyway");
}

TEST_F(PortalTest, AMethodCallWithoutReplyFailsAsASendFailure) {
  PortalLimits limits;
  limits.call = 300ms;
  script({{"SelectSources", {{"reply", false}}}});
  auto capture = open(limits);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().outermost(), "failed to send SelectSources to the portal");
  ASSERT_EQ(capture.error().chain().size(), 2u);
  EXPECT_EQ(methods(), (std::vector<std::string>{"CreateSession", "SelectSources", "Close"}));
}

TEST_F(PortalTest, AFailedCloseIsReportedAndNotRepeated) {
  script({{"Close", {{"error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "stuck"}}}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  const std::string failed_session = session_path();
  auto closed = close(std::move(*capture));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain(), (std::vector<std::string>{"failed to close the portal screencast session",
                                                              "org.freedesktop.DBus.Error.Failed: stuck"}));
  // What follows on the same connection comes after any second Close would have.
  auto next = open();
  ASSERT_TRUE(next) << next.error().long_form();
  size_t closes_of_failed = 0;
  for (const auto& c : portal_->calls("Close")) closes_of_failed += c.at("session_handle") == failed_session;
  EXPECT_EQ(closes_of_failed, 1u);
}

TEST_F(PortalTest, ACaptureReleasedWithoutCloseStillClosesItsSession) {
  {
    auto capture = open();
    ASSERT_TRUE(capture) << capture.error().long_form();
  }
  auto closes = portal_->wait_for_calls("Close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("session_handle"), session_path());
}

TEST_F(PortalTest, MovesHandOverTheSessionAndAssignmentReleasesTheOldOne) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().long_form();
  const std::string first_session = session_path();
  PortalCapture held(std::move(*first));
  EXPECT_FALSE(first->is_open());
  EXPECT_EQ(first->node_id(), 0u);
  first = base::Result<PortalCapture>();  // the moved-from capture goes: nothing to close
  EXPECT_TRUE(held.is_open());
  EXPECT_EQ(held.node_id(), 42u);

  script({{"Start", {{"streams", {8}}}}});
  auto second = open();
  ASSERT_TRUE(second) << second.error().long_form();
  const std::string second_session = session_path();
  held = std::move(*second);  // the first session is released
  EXPECT_EQ(held.node_id(), 8u);
  auto closes = portal_->wait_for_calls("Close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("session_handle"), first_session);

  ASSERT_TRUE(close(std::move(held)));
  closes = portal_->calls("Close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].at("session_handle"), second_session);

  // Closing a capture that is not open fails without touching the portal.
  auto empty = close(PortalCapture());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().outermost(), "failed to close the portal screencast session");
  EXPECT_EQ(portal_->calls("Close").size(), 2u);
}

TEST_F(PortalTest, CapturesShareOneConnectionAndMayRunAtTheSameTime) {
  auto both = runtime_->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, portal_open(), asio::use_awaitable);
    auto b = asio::co_spawn(ex, portal_open(), asio::use_awaitable);
    auto ra = co_await std::move(a);
    auto rb = co_await std::move(b);
    co_return std::make_pair(bool(ra), bool(rb));
  }());
  // (the captures above are released at once and close their sessions)
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  auto created = portal_->calls("CreateSession");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].at("sender"), created[1].at("sender"));
  EXPECT_NE(created[0].at("options").at("session_handle_token"), created[1].at("options").at("session_handle_token"));
  EXPECT_EQ(portal_->wait_for_calls("Close", 2).size(), 2u);
}

TEST_F(PortalTest, NothingIsLoggedAndTheTokenNeverAppears) {
  base::testing::LogCapture logs("trace");
  write_token("secret-token-in-file");
  script({{"Start", {{"restore_token", "secret-token-from-portal"}}}});
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().long_form();
  ASSERT_TRUE(close(std::move(*capture)));
  script({{"SelectSources", {{"response", 1}}}});
  ASSERT_FALSE(open());
  EXPECT_EQ(base::testing::LogCapture::taken(), std::vector<std::string>{});
}

}  // namespace
}  // namespace core
