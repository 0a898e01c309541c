// The unsolicited lines of a control connection: status, removal, log, log gap and IDE monitor events.
#pragma once

#include "kd/control/secret_text.hpp"
#include "kd/json_write.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kd::control::event {

// A project's status changed; `project` is the status object with its keys in the status's own field order.
struct Status {
  json::Ordered project;
};
// A project was unregistered.
struct Removed {
  std::string uuid;
};
// New lines of a project's log, oldest first, without line ends.
struct Log {
  std::string project;
  std::vector<std::string> lines;
};
// Log lines that were not sent.
struct LogGap {
  std::string project;
  std::uint64_t skipped = 0;
};
// The IDE monitor of a project's run. The token is a secret: the line that carries it should be wiped
// once it is written.
struct Monitor {
  std::string project;
  std::string url;
  std::string proof;
  SecretText token;
};

}  // namespace kd::control::event

namespace kd::control {

using ControlEvent = std::variant<event::Status, event::Removed, event::Log, event::LogGap, event::Monitor>;

// The whole event line, line feed included: `v`, `event`, then the kind's keys in their declared order.
std::string encode_event_line(const ControlEvent& event);

}  // namespace kd::control
