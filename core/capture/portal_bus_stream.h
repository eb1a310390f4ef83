// The portal client's session-bus stream, with a bound on what one message
// may cost. GDBus turns every message it reads into a tree of values before
// anyone looks at it, so a peer on the bus (a misbehaving portal answering
// with hundreds of thousands of streams, say) could make the service spend
// seconds and hundreds of megabytes on one message. This stream reads the
// bus under GDBus and ends the connection at the header of a message larger
// than the bound, before GDBus reads its body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace core::portal_bus {

// Far above any portal answer (a few hundred bytes), far below a message
// that costs noticeable time or memory to parse.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;

// A stream over `base` (a session-bus socket past its authentication; a
// reference is taken) that refuses, with an error on the read, the first
// message whose header announces more than `max_message_bytes` in all.
GIOStream* bounded_stream_new(GIOStream* base, size_t max_message_bytes);

// Why `stream`, when it is such a stream, refused to read on; nothing while
// it has not.
std::optional<std::string> bounded_stream_failure(GIOStream* stream);

}  // namespace core::portal_bus
