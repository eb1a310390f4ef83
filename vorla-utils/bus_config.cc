#include "vorla-utils/bus_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <toml++/toml.h>

#include "base/utf8.h"

namespace vorla {
namespace {

constexpr std::string_view kConfigFile = ".config/vorla/vorlad.toml";
constexpr std::string_view kFallbackRuntimeDir = "/tmp";
constexpr std::string_view kSocketDir = "vorla";
constexpr std::string_view kSocketFile = "vorlad.sock";

// The home directory for locating the configuration file: $HOME when set
// and non-empty, else the password database's entry for the real user.
std::optional<std::filesystem::path> home_for_config() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::filesystem::path fallback_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset, like a missing one: a relative socket
  // path would depend on the current directory.
  std::filesystem::path runtime = (dir != nullptr && *dir != '\0' && base::utf8::is_valid(dir))
                                      ? std::filesystem::path(dir)
                                      : std::filesystem::path(kFallbackRuntimeDir);
  return runtime / kSocketDir / kSocketFile;
}

}  // namespace

std::optional<BusConfig> parse_bus_config(std::string_view text) {
  if (!base::utf8::is_valid(text)) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    toml::table doc = toml::parse(text);
    BusConfig config;
    if (const toml::node* daemon = doc.get("daemon")) {
      const toml::table* section = daemon->as_table();
      if (section == nullptr) return std::nullopt;
      if (const toml::node* socket = section->get("socket_path")) {
        const toml::value<std::string>* value = socket->as_string();
        if (value == nullptr) return std::nullopt;
        config.daemon.socket_path = value->get();
      }
    }
    return config;
  } catch (...) {
    // A syntax error (or running out of memory) makes the document unusable.
    return std::nullopt;
  }
}

std::filesystem::path resolve_socket_path() {
  try {
    if (auto home = home_for_config()) {
      if (auto text = read_file(*home / kConfigFile)) {
        if (auto config = parse_bus_config(*text); config && !config->daemon.socket_path.empty()) {
          return expand_tilde(config->daemon.socket_path);
        }
      }
    }
    return fallback_socket_path();
  } catch (...) {
    // Only memory exhaustion gets here; the lookup still never fails.
    return std::filesystem::path(kFallbackRuntimeDir) / kSocketDir / kSocketFile;
  }
}

std::filesystem::path expand_tilde(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !base::utf8::is_valid(home)) return std::filesystem::path(path);
  if (path == "~") return std::filesystem::path(home);
  if (path.starts_with("~/")) return std::filesystem::path(home) / path.substr(2);
  return std::filesystem::path(path);
}

}  // namespace vorla
