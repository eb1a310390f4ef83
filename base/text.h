// Small text helpers shared by the daemon side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The debug form of a text: in double quotes, with `"` and `\` escaped,
// \n \r \t \0 written as such and other control characters as \u{1b}.
std::string debug_quote(std::string_view text);

// A text cut down for a log line: unchanged when it has at most `limit`
// bytes, else its first bytes (at most `limit`, never ending inside a UTF-8
// sequence) followed by "… (N bytes)" with the whole length. A peer can send
// a megabyte where a name is expected; the log shows the start and the size.
std::string cut_text(std::string_view text, size_t limit);

// What in a line a JSON reader may take for something else: a NUL byte
// anywhere (read as the end of the input, so what follows it goes unseen) or
// a UTF-8 byte-order mark at the start (skipped). Neither belongs to a JSON
// text, so a line holding one is no JSON value with blanks around it,
// whatever the reader makes of it. nullopt when the line has neither;
// otherwise what was found ("a NUL byte", "a byte-order mark").
std::optional<std::string_view> stray_json_bytes(std::string_view line);

// Compares two texts ignoring the case of ASCII letters only.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace base
