// The portal's restore token on disk: a private file whose whole content is
// the last token the portal returned. The token is a capability (it lets a
// later start share the screen without asking), so the file lives only under
// the user's own cache directory, is 0600 in a 0700 directory, is replaced
// atomically and is never reached through a symbolic link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::restore_token {

// Where the file lives, given the values of XDG_CACHE_HOME and HOME (absent
// when unset) and a lookup of the home directory in the password database.
// An unusable value (empty, relative, not UTF-8) counts as unset. Empty when
// no directory is found.
std::filesystem::path path_from(std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home,
                                std::optional<std::string> (*passwd_home)());

// The current user's home directory from the password database.
std::optional<std::string> passwd_home();

// Both use the file's directory only when it is a private directory of this
// user (base::open_private_dir: made 0700 when missing, narrowed to 0700 when
// ours, refused when owned by someone else or a link);
// a refused directory is logged as a warning naming it, and the token is
// then neither read nor written.

// The file's whole content when it is a regular file (not a link) owned by
// this user, at most 64 KiB and valid UTF-8; otherwise nothing. A file of
// another user is logged as a warning.
std::optional<std::string> read(const std::filesystem::path& path);

// Writes `token` as the file's whole content: the bytes go to a 0600
// temporary file in the same directory, which is synced and renamed over the
// file. A token longer than read() accepts is not written. False when some
// step failed; the old file is then left as it was.
bool save(const std::filesystem::path& path, std::string_view token);

}  // namespace core::restore_token
