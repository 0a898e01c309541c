// Project lookup by id, name or folder, the run commands on the command queues, and the port conflict search.
#include "supervisor/project_lookup.hpp"

#include "kd/unicode.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <vector>

namespace kd::manager {

namespace {

// Turns a client's text into a project id and builds the run commands on it. Start, stop and
// restart share one helper that resolves the id, applies the refusals, queues the command and then
// reads the status. Queuing does not wait for the project task to act, so the status given back
// may still show the state from before the command. The port search walks the same registry
// entries.
constexpr std::string_view project_busy = "The project is busy; try again";
constexpr std::string_view publishing_text = "A new version is being published to this project; try again";

// Takes off both kinds of slash, so "shop/\" becomes "shop"; a text of slashes alone becomes
// empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// The refusals come before the send because a queued command is not taken back here. Stop passes
// false for `refused_during_restore`, so a project can be stopped while a restore or a publish is
// under way.
Result<ProjectStatus, ControlError> queue_command(Supervisor& supervisor, std::string_view text, ProjectCommand command,
                                                  bool refused_during_restore) {
  KD_TRY(std::string uuid, find_project_by_name(supervisor, text));
  if (refused_during_restore) {
    KD_CHECK(supervisor.restore_leases().ensure_none(uuid));
    KD_CHECK(ensure_not_publishing(supervisor, uuid));
  }
  if (!supervisor.send_project_command(uuid, std::move(command))) return project_busy_error();
  return supervisor.project_status(uuid);
}

}  // namespace

ControlError project_busy_error() { return control_error(ErrorCode::busy, std::string(project_busy)); }

Result<void, ControlError> ensure_not_publishing(Supervisor& supervisor, std::string_view key) {
  if (supervisor.apply_set().contains(key)) return control_error(ErrorCode::busy, std::string(publishing_text));
  return {};
}

Result<std::string, ControlError> find_project_by_name(Supervisor& supervisor, std::string_view text) {
  const std::string wanted = kd::unicode::to_lower(without_trailing_slashes(text));
  // The id is compared with the text as given, not the lowered one, and wins even when another
  // project has that text as its name.
  if (supervisor.has_project(text)) return std::string(text);
  std::vector<std::string> matches;
  // The stored folder is only lowered, so it matches when it is kept without a trailing slash. A
  // project whose name and folder both match is counted once and makes no conflict.
  supervisor.for_each_entry([&](const std::string& id, const ProjectEntry& entry) {
    if (kd::unicode::to_lower(entry.status.name) == wanted ||
        kd::unicode::to_lower(entry.status.folder) == wanted)
      matches.push_back(id);
  });
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.size() > 1)
    return control_error(ErrorCode::conflict, fmt::format("More than one project is named \"{}\"; use its id", text));
  return control_error(ErrorCode::not_found, fmt::format("No registered project \"{}\"", text));
}

Result<ProjectStatus, ControlError> start_project(Supervisor& supervisor, std::string_view text) {
  return queue_command(supervisor, text, command::Start{false}, true);
}

Result<ProjectStatus, ControlError> stop_project(Supervisor& supervisor, std::string_view text) {
  return queue_command(supervisor, text, command::Stop{}, false);
}

Result<ProjectStatus, ControlError> restart_project(Supervisor& supervisor, std::string_view text) {
  return queue_command(supervisor, text, command::Restart{false}, true);
}

std::optional<PortConflict> find_port_conflict(Supervisor& supervisor, std::string_view skip_uuid,
                                               std::span<const std::uint16_t> ports, bool active_only) {
  std::optional<PortConflict> conflict;
  supervisor.for_each_entry([&](const std::string& id, const ProjectEntry& entry) {
    // The walk has no early end, so once a conflict is found the remaining entries are passed over
    // here; this keeps the first one.
    if (conflict || id == skip_uuid) return;
    if (active_only && !is_active(entry.status.state)) return;
    // The order of `ports` decides first: with {8080, 8443}, a project on HTTP 8443 and HTTPS 8080
    // is reported for 8080. A port that is not set equals none of them.
    for (std::uint16_t port : ports) {
      if (entry.status.http_port == port || entry.status.https_port == port) {
        conflict = PortConflict{entry.status.name, port};
        return;
      }
    }
  });
  return conflict;
}

}  // namespace kd::manager
