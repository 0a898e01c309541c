// Preparing the apply of a committed staging.
#include "publish/jobs/apply_preparation.hpp"

#include "kd/directory.hpp"
#include "kd/log.hpp"
#include "kd/project/container.hpp"
#include "kd/project/loader.hpp"
#include "kd/win/links.hpp"
#include "publish/staging/publish_contract.hpp"
#include "publish/staging/publish_folder_check.hpp"
#include "publish/staging/publish_needs.hpp"
#include "publish/state/publish_state.hpp"
#include "publish/routes/routes.hpp"
#include "publish/staging/staging_table.hpp"
#include "supervisor/supervisor.hpp"
#include "versions/folder_build.hpp"
#include "versions/record.hpp"

#include <span>

namespace kd::manager {

namespace {

// A project file is read one byte past its limit, so that a longer one fails the container check.
constexpr std::uint64_t folder_project_file_read_limit = project_file_size_limit + 1;

// The project id of the project file already in the folder; none when there is none, or it cannot be
// opened or loaded (then the identity test is left out).
std::optional<std::string> folder_project_id(const std::filesystem::path& kdp) {
  auto opened = win::open_regular_file_checked(kdp);
  if (!opened || !opened->opened()) return std::nullopt;
  auto bytes = read_up_to(opened->file.get(), folder_project_file_read_limit);
  opened->file.reset();
  if (!bytes) return std::nullopt;
  auto image = project::open_project_container(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
      project::built_in_project_key());
  if (!image) return std::nullopt;
  auto model = project::load_project_database(std::span<const std::uint8_t>(image->data(), image->size()));
  if (!model) return std::nullopt;
  return model->meta.project_uuid;
}

nlohmann::json paths_json(const std::vector<std::string>& paths) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : paths) out.push_back(p);
  return out;
}

}  // namespace

Result<ApplyPlan, ApiError> prepare_apply(PublishState& state, const std::shared_ptr<Staging>& staging,
                                          const std::filesystem::path& folder, const std::string& folder_name) {
  Supervisor& supervisor = *state.supervisor;
  const std::string& uuid = staging->project();
  // The folder handle is held to the end, so the folder checked is the folder planned.
  KD_TRY(win::FolderIdentity opened, check_publish_folder(supervisor, uuid, folder));
  const int root_fd = opened.handle.get();

  ApplyPlan plan;
  plan.uuid = uuid;
  plan.root = opened.final_path;
  auto recorded = supervisor.with_entry(uuid, [](const ProjectEntry& e) { return e.registered.publish_root; });
  if (recorded && *recorded) plan.root_id = **recorded;

  const std::string kdp_name = folder_name + ".kdp";
  if (auto id = folder_project_id(plan.root / kdp_name); id && *id != uuid) {
    kd::log::warn(apply_target, "The project file in the folder belongs to another project",
                  {kd::log::text("project", uuid)});
    return ApiError::of("project_mismatch", "The project file on the server belongs to another project");
  }

  // The caller holds the staging's hold: the scan is worked on as a copy and put back, so that the plain
  // mutex is never held across file work.
  struct Work {
    FolderScan scan;
    UploadedSet uploaded;
    std::vector<std::size_t> write_list;
    std::vector<std::string> remove_list;
  };
  Work work = staging->with_data([](StagingData& d) { return Work{d.scan, d.uploaded, d.write_list, d.remove_list}; });
  const auto& manifest = staging->request().manifest;
  refresh_unchanged_files(state.hash_cache, uuid, root_fd, manifest, work.scan, work.uploaded);
  staging->with_data([&](StagingData& d) { d.scan = work.scan; });

  std::vector<std::string> no_source;
  for (const ManifestEntry& e : manifest)
    if (!staged_source_path(work.scan, work.uploaded, e)) no_source.push_back(e.path);
  if (!no_source.empty())
    return ApiError::of("staging_incomplete",
                        "The project folder on the server changed after the commit; upload the files and commit again")
        .with("need", paths_json(no_source));

  for (std::size_t index : work.write_list) {
    const ManifestEntry& e = manifest.at(index);
    PlannedFile file;
    file.is_project_file = is_project_file_name(e.path);
    file.target = file.is_project_file ? kdp_name : e.path;
    file.object = e.sha256;
    file.size = e.size;
    plan.copies.push_back(std::move(file));
  }
  // Every file written comes from an object: the commit copied reused folder contents into objects/, as
  // the removals run before the copies and may delete them in the folder.
  for (const PlannedFile& file : plan.copies)
    if (!work.uploaded.count(file.object))
      return ApiError::of("staging_incomplete", "Some files are missing on the server")
          .with("need", paths_json({file.target}));

  plan.apply_dir = apply_dir_for(supervisor.config().data_dir, uuid);
  plan.undo_dir = plan.apply_dir / std::string(apply_undo_folder_name);
  plan.project_dir = supervisor.state_dir(uuid).path();
  plan.objects_dir = staging->objects_folder();
  if (auto record = read_version_record_locked(supervisor.state_dir(uuid))) plan.prev_seq = record->seq;
  plan.removals = std::move(work.remove_list);
  return plan;
}

}  // namespace kd::manager
