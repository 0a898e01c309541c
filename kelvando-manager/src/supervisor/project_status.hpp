// ProjectStatus: the live state of one project as clients see it, with its two JSON forms.
#pragma once

#include "kd/json_write.hpp"
#include "base/projects_file.hpp"
#include "versions/version_info.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd::manager {

enum class RunState : std::uint8_t { stopped, starting, running, stopping, restarting, error };
enum class UpdateState : std::uint8_t { none, available, incomplete };

std::string_view run_state_word(RunState state);

// A state in which the project has (or is about to have, or is still ending) a Runtime of its own:
// starting, running, stopping or restarting.
inline bool is_active(RunState state) {
  return state == RunState::starting || state == RunState::running || state == RunState::stopping ||
         state == RunState::restarting;
}
std::string_view update_state_word(UpdateState state);
std::string_view run_from_word(RunFrom run_from);

// Fields in the order of the streamed form.
struct ProjectStatus {
  std::string uuid;
  std::string name;
  std::string folder;
  bool auto_start = false;
  RunState state = RunState::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> message;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  std::optional<std::string> url;
  std::uint32_t restarts = 0;
  std::int64_t since_ms = 0;
  RunFrom run_from = RunFrom::folder;
  std::optional<LastGoodInfo> running;
  std::optional<LastGoodInfo> folder_version;
  bool folder_missing = false;
  UpdateState update = UpdateState::none;
  std::optional<LastGoodInfo> last_good;
  bool uploads = false;
  bool report_output = false;
  std::optional<json::Ordered> backup;  // the schedule block that the backups build, in its own key order
  bool publish = false;
  std::optional<PublishInfo> published;
  bool ide_run = false;
  std::uint64_t start_count = 0;  // runs started since the entry was made; never written

  // The value form of control replies: every object's keys in ascending byte order.
  nlohmann::json to_json() const;
  // The streamed form of status events: keys in the declared order at every level.
  json::Ordered to_event_json() const;
};

// The rule for `update`, from the status and the entry's folder-build-complete flag.
UpdateState compute_update_state(const ProjectStatus& status, bool folder_build_complete);

}  // namespace kd::manager
