// Writing a project status as JSON text straight from the record, in either of its two key orders.
#pragma once

#include "kd/control/control_reply.hpp"
#include "kd/control/json_line_writer.hpp"
#include "supervisor/project_status.hpp"

#include <string>

namespace kd::manager {

// Appends the status as compact JSON: with KeyOrder::sorted the keys of every object in ascending byte order
// (the form of control replies, the same text as ProjectStatus::to_json written sorted), with
// KeyOrder::as_built in the declared order (the form of status events, as to_event_json).
void append_status_json(std::string& out, const ProjectStatus& status, kd::control::KeyOrder order);

// A project's status as the list reply writes it, kept beside the status until the status changes. Like the
// status it is only touched under the registry's lock.
class StatusTextCache {
 public:
  // The status in the reply form (keys sorted), written now only when it changed since the last call.
  const std::string& text_of(const ProjectStatus& status) const {
    if (text_.empty()) append_status_json(text_, status, kd::control::KeyOrder::sorted);
    return text_;
  }
  // Called with every change of the status; the room stays for the next text.
  void forget() { text_.clear(); }

 private:
  mutable std::string text_;
};

class Supervisor;
// The whole reply line of list and watch: every registered project's status in id order, as one JSON
// array (keys sorted), written straight into the line from the statuses' kept texts.
kd::control::ControlReply all_statuses_reply(const Supervisor& supervisor, std::uint64_t id);

// The whole status event line, line feed included.
std::string status_event_line(const ProjectStatus& status);

// A size that holds most statuses, for reserving a buffer of many.
inline constexpr std::size_t typical_status_json_bytes = 640;

}  // namespace kd::manager
