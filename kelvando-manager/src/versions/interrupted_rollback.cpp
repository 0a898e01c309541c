// Finishing, at start-up, the switch of a rollback whose record was written.
#include "versions/interrupted_rollback.hpp"

#include "kd/log.hpp"
#include "versions/last_good.hpp"
#include "versions/project_state_dir.hpp"
#include "versions/record.hpp"
#include "versions/startup_undo.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// The record is the rollback to the copy that the state folder holds now.
bool rolled_back_to_copy(const ProjectStateDir& state_dir) {
  auto record = read_version_record_locked(state_dir);
  if (!record || record->kind != PublishKind::rollback) return false;
  auto copy = load_last_good_info(state_dir);
  return copy && copy->info.sha256 == record->kdp_sha256 && read_last_good_record(state_dir) == record->content_seq;
}

}  // namespace

std::vector<std::string> finish_interrupted_rollbacks(const fs::path& data_dir, std::vector<Registered>& projects) {
  std::vector<std::string> switched;
  for (Registered& project : projects) {
    if (project.run_from != RunFrom::folder || !rolled_back_to_copy(ProjectStateDir(data_dir, project.uuid))) continue;
    project.run_from = RunFrom::last_good;
    switched.push_back(project.uuid);
    kd::log::warn(apply_target, rollback_finished_text, {kd::log::display("project", project.uuid)});
  }
  if (switched.empty()) return switched;
  if (auto written = write_projects_file(data_dir, projects); !written)
    kd::log::warn(apply_target, fmt::format("Cannot save the project registry ({})", written.error().to_message()));
  return switched;
}

}  // namespace kd::manager
