#include "base/private_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace base {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error not_private(const std::filesystem::path& shown, std::string why) {
  return Error(fmt::format("{} is not a private directory of this user ({})", shown.string(), why));
}

// An open that failed: a link or a non-directory at the last component is
// refused as not ours, anything else keeps the system's reason.
Error open_failure(int err, int at, const char* name, const std::filesystem::path& shown) {
  struct stat st {};
  // O_DIRECTORY is checked before O_NOFOLLOW: a link says ENOTDIR.
  const bool link = err == ELOOP || (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
  if (link) return not_private(shown, "it is a symbolic link");
  if (err == ENOTDIR) return not_private(shown, "it is not a directory");
  return Error::from_errno(err).context(fmt::format("failed to open directory {}", shown.string()));
}

}  // namespace

Result<void> check_private_dir(const UniqueFd& dir, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("failed to inspect directory {}", shown.string())));
  if (!S_ISDIR(st.st_mode)) return fail(not_private(shown, "it is not a directory"));
  const mode_t mode = st.st_mode & 07777;
  if (st.st_uid != ::geteuid())
    return fail(not_private(shown, fmt::format("owner uid {}, mode {:04o}", st.st_uid, mode)));
  // Ours but open to others (made under a umask of 002, say): narrowed. What
  // others may have put in it meanwhile is never trusted: its entries are
  // handled without following links, and files read from it are checked
  // for their owner.
  if ((mode & 07077) != 0 && ::fchmod(dir.get(), 0700) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("failed to make directory {} private", shown.string())));
  return {};
}

Result<UniqueFd> open_private_dir(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return fail(Error(fmt::format("directory {} is not an absolute path", dir.string())));
  std::filesystem::path prefix;
  for (const auto& part : dir.lexically_normal()) {
    prefix /= part;
    if (part.empty() || prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error::from_errno(errno).context(fmt::format("failed to create directory {}", prefix.string())));
  }
  UniqueFd fd(::open(dir.c_str(), kDirFlags));
  if (!fd) return fail(open_failure(errno, AT_FDCWD, dir.c_str(), dir));
  if (auto checked = check_private_dir(fd, dir); !checked) return fail(std::move(checked.error()));
  return fd;
}

Result<UniqueFd> open_private_subdir(const UniqueFd& parent, std::string_view name,
                                     const std::filesystem::path& shown) {
  const std::string entry(name);
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return fail(Error(fmt::format("{} is not a plain directory name", shown.string())));
  if (::mkdirat(parent.get(), entry.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno).context(fmt::format("failed to create directory {}", shown.string())));
  UniqueFd fd(::openat(parent.get(), entry.c_str(), kDirFlags));
  if (!fd) return fail(open_failure(errno, parent.get(), entry.c_str(), shown));
  if (auto checked = check_private_dir(fd, shown); !checked) return fail(std::move(checked.error()));
  return fd;
}

}  // namespace base
