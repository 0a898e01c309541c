// Checking the project folder of a publish against its saved identity.
#include "publish/staging/publish_folder_check.hpp"

#include "kd/log.hpp"
#include "publish/staging/staging_table.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

namespace kd::manager {

namespace {

// Guards a publish against a project folder replaced since publishing was allowed. The identity
// saved in the project's entry is compared with that of the folder as it opens now, and that same
// open folder is returned, so the caller need not resolve the path again.
constexpr std::string_view folder_changed_text =
    "The project folder on the server changed; allow publishing again in Kelvando Runtime Manager";

}  // namespace

Result<win::FolderIdentity, ApiError> check_publish_folder(Supervisor& supervisor, std::string_view project,
                                                           const std::filesystem::path& folder) {
  auto saved = supervisor.with_entry(project, [](const ProjectEntry& e) { return e.registered.publish_root; });
  auto opened = win::open_folder_with_identity(folder);
  if (!opened) {
    kd::log::warn(staging_target, fmt::format("Cannot open the project folder for publishing ({})", opened.error().text()));
    return ApiError::of("forbidden", std::string(folder_changed_text));
  }
  // Both layers must hold a value before the comparison: a lookup without a result or an entry
  // without a saved root refuses the publish.
  if (!saved || !*saved || **saved != opened->identity) {
    kd::log::warn(staging_target, "The project folder is not the one allowed for publishing");
    return ApiError::of("forbidden", std::string(folder_changed_text));
  }
  return std::move(*opened);
}

}  // namespace kd::manager
