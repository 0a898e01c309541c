// Reading one control request line: the envelope {v, id, cmd, ...}, the command and what an unreadable line means.
#pragma once

#include "kd/control/command.hpp"
#include "kd/control/control_reply.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kd::control {

struct Request {
  std::uint32_t v = 0;
  std::uint64_t id = 0;
  Command command;
};

// Reads the bytes of one line (without its line feed) as a request, by the protocol's strict rules. The version
// is not checked here. Every text the parse held is wiped before it returns. The error says why the line is
// not a request; it is for tests and the fuzzer only: no client or log ever sees it.
Result<Request, ErrorText> parse_request(std::string_view line);

// For a line that is not a request: the `id` to answer with bad_request, when the line is a JSON object whose
// `id` is an unsigned 64-bit whole number (written without sign, fraction or exponent; when `id` occurs twice
// the later one counts); none when the connection is to be closed without a word.
std::optional<std::uint64_t> reply_id_of_unreadable_line(std::string_view line);

inline constexpr std::string_view unknown_command_message = "Unknown or invalid command";

// What the connection does with one line.
struct CloseConnection {
  friend bool operator==(CloseConnection, CloseConnection) { return true; }
};
// A request with the protocol's version, to carry out; a reply to queue at once and then read the next line
// (bad_request for an unreadable line with a usable id, unsupported_version for another `v`); or the end of
// the connection with nothing written.
using LineOutcome = std::variant<Request, ControlReply, CloseConnection>;

// The line may hold a secret: the caller wipes its line buffer (`wipe_string`) as soon as this returns.
LineOutcome read_request_line(std::string_view line);

// The text of the log line "Control command" for a request, or none for the commands that are not logged
// (hello, list, logs, watch, ideSession, publishStatus).
std::optional<std::string> command_log_text(const Command& command);

}  // namespace kd::control
