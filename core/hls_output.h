// The HLS output directory of a DLNA session:
// $XDG_RUNTIME_DIR/vorlacast/<name>-<pid>, private to this user (0700).
//
// The runtime directory may be shared with other local users, so both
// "vorlacast/" and the output directory are used only when they are ours
// (base/private_dir.h), and everything that empties or removes them works
// relative to the opened directories, never following a link: a link
// planted in place of the output cannot aim the clearing at the user's
// files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/private_dir.h"

namespace core {

// An opened output directory.
struct HlsOutputDir {
  std::filesystem::path path;  // $XDG_RUNTIME_DIR/vorlacast/<name>-<pid>
  base::UniqueFd parent;       // the opened "vorlacast/"
  std::string name;            // "<name>-<pid>", the entry in `parent`
  base::UniqueFd dir;          // the opened output directory
};

// Opens (making it when missing) the output directory of this process.
// Fails with "XDG_RUNTIME_DIR is not set" when the variable is unset, empty
// or not UTF-8, and with "failed to create HLS output dir {path}" over the
// reason otherwise (a directory of another user or a link among them; one
// of ours that others could write to is narrowed to 0700).
base::Result<HlsOutputDir> hls_output_dir(std::string_view name);

// Removes every entry of the opened directory `dir` that is not a directory
// (the playlist, the segments, temporary files of the sink, links as links):
// a renderer must never be handed a playlist of an earlier session. `shown`
// names the directory in errors.
base::Result<void> clear_hls_output(const base::UniqueFd& dir, const std::filesystem::path& shown);

// Empties the output directory and removes it from "vorlacast/".
base::Result<void> remove_hls_output(const HlsOutputDir& output);

// Removes the output directories "<name>-<pid>" that processes which no
// longer run left in $XDG_RUNTIME_DIR/vorlacast (a service that was killed
// cannot remove its own). Entries that are not directories, or not of that
// form, are left alone. Returns how many were removed (none without a usable
// XDG_RUNTIME_DIR).
base::Result<size_t> sweep_stale_hls_outputs(std::string_view name);

}  // namespace core
