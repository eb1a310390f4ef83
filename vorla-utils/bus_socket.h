// Connecting to the bus daemon's socket (internal to the library).
#pragma once

#include <filesystem>
#include <string_view>

namespace vorla::detail {

// A connected Unix stream socket (blocking, close-on-exec) to `path`, or -1.
// The connection is never waited for: a listener whose queue is full counts
// as absent. A socket whose listener runs under another user id is refused
// too, since the fallback path lies in a directory anyone may write.
int connect_bus(const std::filesystem::path& path);

// Writes all of `bytes` with send(MSG_NOSIGNAL), retrying after EINTR and
// partial writes. False on an error, a zero-byte write or a send time-out.
bool send_all(int fd, std::string_view bytes);

// close(2) that keeps errno.
void close_fd(int fd);

}  // namespace vorla::detail
