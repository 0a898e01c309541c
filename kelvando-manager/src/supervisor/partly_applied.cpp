// Marking a project whose folder holds a partly applied version, and clearing the mark.
#include "supervisor/partly_applied.hpp"

#include "supervisor/supervisor.hpp"

namespace kd::manager {

void mark_partly_applied(Supervisor& supervisor, std::string_view uuid) {
  supervisor.update_status(uuid, [](ProjectEntry& e) {
    if (is_active(e.status.state)) return;
    e.status.state = RunState::error;
    e.status.message = std::string(partly_applied_message);
  });
}

namespace {

bool is_marked(const ProjectStatus& status) {
  return status.state == RunState::error && status.message == partly_applied_message;
}

}  // namespace

void clear_partly_applied(Supervisor& supervisor, std::string_view uuid) {
  // Without the mark nothing changes, and no status is sent.
  if (!supervisor.with_entry(uuid, [](const ProjectEntry& e) { return is_marked(e.status); }).value_or(false)) return;
  supervisor.update_status(uuid, [](ProjectEntry& e) {
    if (!is_marked(e.status)) return;
    e.status.state = RunState::stopped;
    e.status.message.reset();
  });
}

}  // namespace kd::manager
