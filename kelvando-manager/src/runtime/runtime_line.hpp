// The Runtime's output lines that the Manager recognises, and the events they become.
#pragma once

#include "kd/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kd::manager {

namespace runtime_event {
// The Runtime loaded the build with this kdpSha256 (64 lower-case hex digits).
struct ProjectLoaded {
  std::string kdp_sha256;
};
// The project is up.
struct Running {};
// An error text of the run, at most 500 characters.
struct ErrorLine {
  std::string message;
};
// The IDE monitor listens on ws://127.0.0.1:<port>/; the proof is 64 lower-case hex digits.
struct MonitorListening {
  std::uint16_t port = 0;
  std::string proof;
};
// The answer to the reload with this nonce: always a JSON object.
struct ReloadAnswer {
  std::string nonce;
  json::Value answer;
};
}  // namespace runtime_event

using RuntimeEvent = std::variant<runtime_event::ProjectLoaded, runtime_event::Running, runtime_event::ErrorLine,
                                  runtime_event::MonitorListening, runtime_event::ReloadAnswer>;

// Only the first bytes of a line are used; the rest up to its LF is dropped.
inline constexpr std::size_t runtime_line_max_bytes = 16384;
// Error texts keep at most this many characters (code points).
inline constexpr std::size_t runtime_error_max_chars = 500;

// The line's text as logged: invalid UTF-8 replaced by U+FFFD, every CR at its end removed.
std::string decode_runtime_line(std::string_view bytes);
std::string_view strip_trailing_cr(std::string_view text);

// The event a decoded line stands for, or none for an ordinary line.
std::optional<RuntimeEvent> recognise_runtime_line(std::string_view text);

// Every line that recognise_runtime_line turns into an event holds one of these pairs of bytes (" K" of
// "INFO Kelvando Runtime is running", "ID" of "INFO IDE monitor listening", " P" of "INFO Project loaded",
// " E" of "ERROR", "KD" of "KDRELOAD"): output without any of them needs no look for events.
inline constexpr char recognised_line_pairs[][2] = {{' ', 'K'}, {'I', 'D'}, {' ', 'P'}, {' ', 'E'}, {'K', 'D'}};

// The text for log watchers: code points 0-31 but TAB, and 127-159, become one space each.
std::string sanitize_control_chars(std::string_view text);

// The byte position of the last " exit_code=" in the text.
std::optional<std::size_t> find_exit_code_marker(std::string_view text);

}  // namespace kd::manager
