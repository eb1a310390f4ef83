#include "core/lan_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/utf8.h"

extern char** environ;

namespace core {
namespace {

constexpr const char* kRunFailed = "failed to run `ip addr show` to find this machine's LAN IP";
constexpr const char* kNoCandidate =
    "no LAN-reachable IPv4 address found (excluding loopback/VPN/virtual interfaces) — is this machine connected to "
    "a network?";
// More output than any machine's address list; the rest is read and dropped.
constexpr size_t kMaxOutput = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool skipped_interface(std::string_view name) {
  for (std::string_view prefix : {"lo", "wg", "br-", "veth", "virbr", "docker", "tailscale"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool preferred_interface(std::string_view name) {
  return name.starts_with("en") || name.starts_with("wl") || name.starts_with("eth");
}

}  // namespace

bool is_private_ipv4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::optional<asio::ip::address_v4> parse_dotted_quad(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes{};
  size_t pos = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

base::Result<asio::ip::address_v4> choose_lan_ipv4(std::string_view ip_output) {
  const std::string text = base::utf8::lossy(ip_output);
  struct Candidate {
    std::string_view name;
    asio::ip::address_v4 address;
  };
  std::vector<Candidate> candidates;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tokens = split_blank(line);
    // "<index>: <name> inet <address>/<prefix> ..."
    if (tokens.size() < 4) continue;
    const std::string_view name = tokens[1];
    if (skipped_interface(name) || tokens[2] != "inet") continue;
    const std::string_view address_token = tokens[3].substr(0, tokens[3].find('/'));
    const auto address = parse_dotted_quad(address_token);
    if (!address || !is_private_ipv4(*address)) continue;
    candidates.push_back({name, *address});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return preferred_interface(a.name) && !preferred_interface(b.name);
  });
  if (candidates.empty()) return base::fail(kNoCandidate);
  return candidates.front().address;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (const char* abbrev = sigabbrev_np(sig)) return fmt::format("signal: {} (SIG{})", sig, abbrev);
    return fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", status);
}

base::Result<asio::ip::address_v4> detect_lan_ipv4() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::from_errno(errno).context(kRunFailed));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever descriptors the process holds, with or without close-on-exec,
  // the program gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::array<const char*, 9> argv = {"ip", "-4", "-o", "addr", "show", "scope", "global", "up", nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(base::Error::from_errno(rc).context(kRunFailed));
  write_end.reset();

  std::string output;
  int read_errno = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      if (output.size() < kMaxOutput) output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(base::Error::from_errno(errno).context(kRunFailed));
  }
  if (read_errno != 0) return base::fail(base::Error::from_errno(read_errno).context(kRunFailed));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::fail(fmt::format("`ip addr show` exited with {}", describe_wait_status(status)));
  return choose_lan_ipv4(output);
}

std::optional<asio::ip::address_v4> route_source_ipv4(const asio::ip::address_v4& peer) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any port: a UDP connect only picks the route
  to.sin_addr.s_addr = htonl(peer.to_uint());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&from), &len) != 0 || from.sin_family != AF_INET)
    return std::nullopt;
  return asio::ip::address_v4(ntohl(from.sin_addr.s_addr));
}

base::Result<asio::ip::address_v4> lan_address_for(const std::optional<asio::ip::address_v4>& peer) {
  if (peer) {
    if (auto source = route_source_ipv4(*peer); source && is_private_ipv4(*source)) return *source;
  }
  return detect_lan_ipv4();
}

}  // namespace core
