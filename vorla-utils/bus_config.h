// Where the ecosystem bus daemon `vorlad` listens.
//
// The path comes from the bus daemon's own configuration file,
// ~/.config/vorla/vorlad.toml, key `socket_path` of the table `daemon`; when
// that gives nothing usable, it is $XDG_RUNTIME_DIR/vorla/vorlad.sock
// ("/tmp" standing in for an unset runtime directory). The lookup never
// fails, logs nothing and caches nothing: every call reads the environment
// and the file again, so an edited file takes effect at the next connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorla {

// The only member of the file's table `daemon` that the service reads.
struct DaemonSection {
  std::string socket_path;  // empty when the key is missing
};

// The bus daemon's configuration document, as far as the service reads it.
struct BusConfig {
  DaemonSection daemon;  // empty when the document has no `daemon` key
};

// Reads a configuration document. Absent on a TOML syntax error, a duplicate
// key, invalid UTF-8, a `daemon` that is not a table or a `socket_path` that
// is not a string. A leading UTF-8 byte-order mark is skipped.
std::optional<BusConfig> parse_bus_config(std::string_view text);

// The bus socket's path (see above). Safe to call from any thread.
std::filesystem::path resolve_socket_path();

// Replaces a leading "~" (the whole path, or followed by "/") with $HOME.
// Unset or non-UTF-8 $HOME, or "~user" forms: the path is returned as given.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace vorla
