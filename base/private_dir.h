// The service's own directories (the socket's and the HLS output's under
// the runtime directory, the restore token's under the cache directory) may
// sit in a place that another local user can write to. Such a directory is
// used only when it is ours: owned by this user and not a link. One that is
// missing is made with mode 0700, with its missing parents; one that is ours
// but readable or writable by others is narrowed to 0700 (what others may
// have left in it is the caller's to distrust: entries are handled without
// following links). Parents that already exist are the user's own business
// and are not checked.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// Opens `dir` (an absolute path) as a private directory of this user,
// making it and its missing parents (0700) first. The last component is
// never followed when it is a link. Fails with
// "{dir} is not a private directory of this user (...)" when it is owned by
// someone else, a link or not a directory, and with
// "failed to create directory {dir}" / "failed to open directory {dir}" with
// the system's reason otherwise.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

// The same for the entry `name` (one path component) of the already opened
// private directory `parent`; `shown` is the path used in error texts.
Result<UniqueFd> open_private_subdir(const UniqueFd& parent, std::string_view name,
                                     const std::filesystem::path& shown);

// Checks and narrows an opened directory as above.
Result<void> check_private_dir(const UniqueFd& dir, const std::filesystem::path& shown);

}  // namespace base
