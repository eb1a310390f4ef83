// Choosing the LAN address from the `ip` command's output, and running the
// command itself through a fake `ip` first on PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/lan_address.h"
#include "tests/vorla-utils/scoped_env.h"

namespace core {
namespace {

namespace fs = std::filesystem;

std::string ipv4(const base::Result<asio::ip::address_v4>& r) {
  return r ? r->to_string() : "error: " + r.error().long_form();
}

constexpr const char* kNoCandidate =
    "no LAN-reachable IPv4 address found (excluding loopback/VPN/virtual interfaces) — is this machine connected to "
    "a network?";

TEST(LanAddress, ChoiceFromIpOutput) {
  struct Case {
    const char* what;
    std::string output;
    const char* expected;  // the address, or nullptr for the no-candidate failure
  };
  const Case cases[] = {
      {"wlan0 listed after tun0 comes first",
       "5: tun0    inet 10.8.0.2/24 scope global tun0\\       valid_lft forever preferred_lft forever\n"
       "3: wlan0    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic wlan0\\       valid_lft 3600sec\n",
       "192.168.1.20"},
      {"two preferred interfaces keep the output order",
       "2: enp3s0    inet 10.1.0.5/16 scope global enp3s0\n3: wlp2s0    inet 192.168.0.9/24 scope global wlp2s0\n",
       "10.1.0.5"},
      {"the same, the other way round",
       "3: wlp2s0    inet 192.168.0.9/24 scope global wlp2s0\n2: enp3s0    inet 10.1.0.5/16 scope global enp3s0\n",
       "192.168.0.9"},
      {"eth names are preferred", "4: usb0 inet 172.20.1.1/16 x\n2: eth1 inet 172.31.255.254/16 x\n",
       "172.31.255.254"},
      {"a non-preferred interface when it is the only one", "7: usb0 inet 172.16.0.1/12 scope global usb0\n",
       "172.16.0.1"},
      {"CRLF line ends", "2: eth0    inet 10.77.0.1/24 scope global eth0\r\n", "10.77.0.1"},
      {"CR before the address token only", "2: eth0 inet 10.77.0.1\r\n", "10.77.0.1"},
      {"an address without a prefix length", "2: eth0 inet 10.0.0.5\n", "10.0.0.5"},
      {"tabs and runs of blanks", "2:\teth0 \t  inet\t10.0.0.6/8\n", "10.0.0.6"},
      {"the first candidate wins over later ones", "2: eth0 inet 10.0.0.1/8\n3: eth1 inet 10.0.0.2/8\n",
       "10.0.0.1"},
      {"a rejected line does not hide the next one", "2: docker0 inet 172.17.0.1/16\n3: enp0s1 inet 10.9.9.9/24\n",
       "10.9.9.9"},
      {"invalid UTF-8 elsewhere in the output", "2: e\xff\xfe inet 192.168.3.3/24\n", "192.168.3.3"},
      {"virtual and VPN interfaces never count",
       "2: docker0 inet 172.17.0.1/16\n3: br-1a2b inet 172.18.0.1/16\n4: virbr0 inet 192.168.122.1/24\n"
       "5: veth12 inet 10.0.0.1/8\n6: wg0 inet 10.2.0.1/24\n7: lo inet 10.3.0.1/8\n8: tailscale0 inet 10.4.0.1/8\n",
       nullptr},
      {"public and shared ranges never count",
       "2: eth0 inet 203.0.113.5/24\n3: eth1 inet 172.32.0.1/16\n4: eth2 inet 100.64.0.1/10\n"
       "5: eth3 inet 192.169.1.1/16\n6: eth4 inet 172.15.0.1/16\n7: eth5 inet 11.0.0.1/8\n",
       nullptr},
      {"malformed address tokens",
       "2: eth0 inet 10.0.0.5x/24\n3: eth0 inet 10.0.0/24\n4: eth0 inet 10.0.0.0.1/24\n5: eth0 inet 010.0.0.1/8\n"
       "6: eth0 inet 10.0.0.256/8\n7: eth0 inet 10.00.0.1/8\n8: eth0 inet 1234567890123456/8\n9: eth0 inet /24\n",
       nullptr},
      {"not inet, or too few tokens", "2: eth0 inet6 fd00::1/64\n3: eth0 inet\n4: eth0\n5:\n\n", nullptr},
      {"empty output", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = choose_lan_ipv4(c.output);
    if (c.expected) {
      EXPECT_EQ(ipv4(r), c.expected) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what << ": " << ipv4(r);
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{kNoCandidate}) << c.what;
    }
  }
}

TEST(LanAddress, DottedQuadIsStrict) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0", "0.0.0.0"},         {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},       {"1.2.3.04", nullptr},
      {"1.2.3.256", nullptr},         {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},          {".1.2.3", nullptr},
      {"1..2.3", nullptr},            {"1.2.3.4 ", nullptr},
      {"+1.2.3.4", nullptr},          {"0x1.2.3.4", nullptr},
      {"1.2.3.1000", nullptr},        {"", nullptr},
      {"192.168.001.001", nullptr},   {"001.002.003.004", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    const auto a = parse_dotted_quad(text);
    if (expected) {
      ASSERT_TRUE(a) << text;
      EXPECT_EQ(a->to_string(), expected);
    } else {
      EXPECT_FALSE(a) << text;
    }
  }
}

TEST(LanAddress, PrivateRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},      {"10.255.255.255", true}, {"172.16.0.0", true},  {"172.31.255.255", true},
      {"192.168.0.0", true},   {"192.168.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
      {"172.15.255.255", false}, {"172.32.0.0", false},   {"192.167.255.255", false}, {"192.169.0.0", false},
      {"100.64.0.1", false},   {"127.0.0.1", false},      {"169.254.1.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_private_ipv4(asio::ip::make_address_v4(text)), expected) << text;
}

TEST(LanAddress, WaitStatusWording) {
  EXPECT_EQ(describe_wait_status(0), "exit status: 0");
  EXPECT_EQ(describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(describe_wait_status(255 << 8), "exit status: 255");
  EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_wait_status(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(describe_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV)");  // core dumped
}

// A directory for fake programs put first on PATH for one test; PATH comes
// back afterwards.
class FakePath {
 public:
  FakePath() {
    dir_ = fs::temp_directory_path() / ("vorlacast-fake-ip-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  ~FakePath() { fs::remove_all(dir_); }
  // Installs `ip` with the given shell body and puts it first on PATH
  // (alone on it with `only`).
  void install_ip(const std::string& body, mode_t mode = 0755, bool only = false) {
    const auto path = dir_ / "bin" / "ip";
    fs::remove(path);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    env_.set("PATH", (dir_ / "bin").string() + (only ? "" : ":/usr/bin:/bin"));
  }
  // A PATH on which no `ip` exists.
  void without_ip() {
    fs::remove(dir_ / "bin" / "ip");
    env_.set("PATH", (dir_ / "bin").string());
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
  vorla_test::ScopedEnv env_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DetectLanIpv4, ThroughAFakeIpCommand) {
  FakePath fake;
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> expected;  // address, or the error chain
  };
  const Case cases[] = {
      {"a plain answer", "printf '1: lo    inet 127.0.0.1/8 scope host lo\\n2: eth0    inet 10.77.0.1/24 brd "
                         "10.77.0.255 scope global eth0\\\\       valid_lft forever preferred_lft forever\\n'",
       {"10.77.0.1"}},
      {"CRLF line ends", "printf '2: wlan0 inet 192.168.4.2/24 scope global wlan0\\r\\n'", {"192.168.4.2"}},
      {"standard error is ignored", "echo '2: eth9 inet 10.1.1.1/8' >&2; echo '3: eth0 inet 10.2.2.2/8'",
       {"10.2.2.2"}},
      {"an exit code fails even with a usable address", "echo '2: eth0 inet 10.0.0.1/8'; exit 3",
       {"`ip addr show` exited with exit status: 3"}},
      {"a signal", "echo '2: eth0 inet 10.0.0.1/8'; kill -KILL $$", {"`ip addr show` exited with signal: 9 (SIGKILL)"}},
      {"no candidate", "echo '2: docker0 inet 172.17.0.1/16'", {kNoCandidate}},
      {"no output", "exit 0", {kNoCandidate}},
  };
  for (const auto& c : cases) {
    fake.install_ip(c.body);
    const auto r = detect_lan_ipv4();
    if (r) {
      EXPECT_EQ(std::vector<std::string>{r->to_string()}, c.expected) << c.what;
    } else {
      EXPECT_EQ(r.error().chain(), c.expected) << c.what;
    }
  }

  fake.without_ip();
  auto absent = detect_lan_ipv4();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().chain(),
            (std::vector<std::string>{"failed to run `ip addr show` to find this machine's LAN IP",
                                      "No such file or directory (os error 2)"}));

  fake.install_ip("echo '2: eth0 inet 10.0.0.1/8'", 0644, true);
  auto not_executable = detect_lan_ipv4();
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().outermost(), "failed to run `ip addr show` to find this machine's LAN IP");
}

// The arguments, standard input from /dev/null, and no descriptor of the
// caller inherited, not even one opened without close-on-exec.
TEST(DetectLanIpv4, RunsIpWithItsArgumentsAndNothingElse) {
  FakePath fake;
  const auto args = fake.file("args");
  const auto fds = fake.file("fds");
  fake.install_ip("printf '%s\\n' \"$@\" > " + args.string() + "\necho '2: eth0 inet 10.5.5.5/24'\nexec ls -l /proc/self/fd/ > " +
                  fds.string());
  const int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  auto r = detect_lan_ipv4();
  ::close(leaked);
  // `ls` replaced the script and its standard output went to the file, so
  // the script's own output (the address line) is all that was read.
  EXPECT_EQ(ipv4(r), "10.5.5.5");
  EXPECT_EQ(slurp(args), "-4\n-o\naddr\nshow\nscope\nglobal\nup\n");
  std::map<int, std::string> open_fds;
  std::istringstream listing(slurp(fds));
  for (std::string line; std::getline(listing, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto before = line.substr(0, arrow);
    const int fd = std::stoi(before.substr(before.rfind(' ') + 1));
    const auto target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0) continue;  // ls's own directory handle
    open_fds[fd] = target;
  }
  ASSERT_EQ(open_fds.size(), 3u) << slurp(fds);
  EXPECT_EQ(open_fds[0], "/dev/null");
  EXPECT_EQ(open_fds[1], fds.string());  // the script's redirection
  EXPECT_EQ(open_fds[2], "/dev/null");
}

}  // namespace
}  // namespace core
