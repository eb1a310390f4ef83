#include "core/hls_output.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceDirName = "vorlacast";

// $XDG_RUNTIME_DIR/vorlacast, as an absolute path.
base::Result<fs::path> service_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime)
    return base::fail(base::Error("environment variable not found").context("XDG_RUNTIME_DIR is not set"));
  if (!base::utf8::is_valid(runtime))
    return base::fail(base::Error("environment variable was not valid unicode").context("XDG_RUNTIME_DIR is not set"));
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(runtime) / kServiceDirName, ec);
  if (ec) dir = fs::path(runtime) / kServiceDirName;
  return dir;
}

// The names of the entries of an opened directory ("." and ".." left out).
base::Result<std::vector<std::string>> entry_names(const base::UniqueFd& dir, const fs::path& shown) {
  // fdopendir takes the descriptor it is given: hand it a copy.
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    return base::fail(base::Error::from_errno(err).context(fmt::format("failed to read directory {}", shown.string())));
  }
  // The copy shares the read position with `dir`: start from the top.
  ::rewinddir(stream);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0)
    return base::fail(base::Error::from_errno(err).context(fmt::format("failed to read directory {}", shown.string())));
  return names;
}

// The pid of an entry named "<name>-<pid>", or 0.
pid_t output_pid(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '-') return 0;
  const std::string_view digits = entry.substr(name.size() + 1);
  if (digits.size() > 9 || digits.front() == '0') return 0;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Empties the opened directory `dir`, the entry `name` of `parent`, and
// removes it.
base::Result<void> remove_output_dir(const base::UniqueFd& parent, const std::string& name, const base::UniqueFd& dir,
                                     const fs::path& shown) {
  if (auto cleared = clear_hls_output(dir, shown); !cleared) return cleared;
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return base::fail(
        base::Error::from_errno(errno).context(fmt::format("failed to remove directory {}", shown.string())));
  return {};
}

// The same for an entry of `parent` that is opened here, never through a
// link.
base::Result<void> remove_output_entry(const base::UniqueFd& parent, const std::string& name, const fs::path& shown) {
  base::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return base::fail(
        base::Error::from_errno(errno).context(fmt::format("failed to open directory {}", shown.string())));
  }
  return remove_output_dir(parent, name, dir, shown);
}

}  // namespace

base::Result<HlsOutputDir> hls_output_dir(std::string_view name) {
  auto root = service_runtime_dir();
  if (!root) return base::fail(std::move(root.error()));
  HlsOutputDir out;
  out.name = fmt::format("{}-{}", name, ::getpid());
  out.path = *root / out.name;
  const std::string context = fmt::format("failed to create HLS output dir {}", out.path.string());
  auto parent = base::open_private_dir(*root);
  if (!parent) return base::fail(std::move(parent.error()).context(context));
  auto dir = base::open_private_subdir(*parent, out.name, out.path);
  if (!dir) return base::fail(std::move(dir.error()).context(context));
  out.parent = std::move(*parent);
  out.dir = std::move(*dir);
  return out;
}

base::Result<void> clear_hls_output(const base::UniqueFd& dir, const fs::path& shown) {
  auto names = entry_names(dir, shown);
  if (!names) return base::fail(std::move(names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::fail(
          base::Error::from_errno(errno).context(fmt::format("failed to inspect {}", (shown / name).string())));
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return base::fail(
          base::Error::from_errno(errno).context(fmt::format("failed to remove {}", (shown / name).string())));
  }
  return {};
}

base::Result<void> remove_hls_output(const HlsOutputDir& output) {
  if (!output.parent || !output.dir) return {};
  return remove_output_dir(output.parent, output.name, output.dir, output.path);
}

base::Result<size_t> sweep_stale_hls_outputs(std::string_view name) {
  auto root = service_runtime_dir();
  if (!root) return size_t{0};  // no runtime directory, nothing left in it
  struct stat st {};
  if (::lstat(root->c_str(), &st) != 0 && errno == ENOENT) return size_t{0};
  auto parent = base::open_private_dir(*root);
  if (!parent) return base::fail(std::move(parent.error()));
  auto names = entry_names(*parent, *root);
  if (!names) return base::fail(std::move(names.error()));
  size_t removed = 0;
  for (const auto& entry : *names) {
    const pid_t pid = output_pid(entry, name);
    if (pid <= 0 || pid == ::getpid() || process_runs(pid)) continue;
    if (::fstatat(parent->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto gone = remove_output_entry(*parent, entry, *root / entry); !gone)
      return base::fail(std::move(gone.error()));
    ++removed;
  }
  return removed;
}

}  // namespace core
