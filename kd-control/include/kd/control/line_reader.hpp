// Gathering one request line from the bytes a connection reads, without doing the reading itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::control {

// The most bytes a request line may hold before its line feed (a carriage return included).
inline constexpr std::size_t max_request_line_bytes = 1024 * 1024;

enum class LineStep {
  need_more,  // every byte was taken and no line feed came yet: read more and call again
  complete,   // `line` holds the line, its LF and one CR before it removed
  too_long,   // the line would pass the limit: "line too long" (nothing was added)
};

struct LineTake {
  LineStep step;
  std::size_t consumed;  // bytes of `held` that belong to the line; the rest stay for the next line
};

// Adds the bytes of `held` up to and including the first LF to `line`. The caller clears `line` before the
// first call for a line; at the end of the stream an empty `line` is the end between lines and any other is
// "line without newline". At most `limit` + 1 bytes are ever held for one line.
LineTake take_line_bytes(std::string& line, std::string_view held, std::size_t limit = max_request_line_bytes);

}  // namespace kd::control
