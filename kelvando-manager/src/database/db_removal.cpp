// db-stop and db-uninstall: stop the Database's unit; remove it, its firewall rule, the Database files of the
// data folder and, when asked, the Database folder with every project database.
#include "admin/command_output.hpp"
#include "database/database_service.hpp"
#include "admin/install_links.hpp"
#include "base/command_line.hpp"
#include "database/database_commands.hpp"
#include "database/firewall_rule.hpp"
#include "database/owned_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kd::manager::database {

namespace {

// The Manager's shut-down limit (35 s) and a margin.
constexpr std::chrono::seconds uninstall_stop_wait{35 + 10};
// Left by earlier versions in the Manager's data folder; only ever deleted.
constexpr std::string_view stale_database_files[] = {"database.json", "database.secret"};

int fail(std::string_view message) {
  admin::print_command_error(message);
  return 1;
}

ErrorText open_failure(const admin::ServiceError& error) {
  return ErrorText::of(
      fmt::format("Cannot open the {} service: {}", admin::database_service_name, admin::service_error_text(error)));
}

// Stops a running unit (waiting at most 45 s; a unit still running is removed all the same), then disables
// and deletes it. Nothing to do without the unit.
Result<void, ErrorText> remove_database_unit(admin::ServiceControl& services) {
  auto installed = services.is_installed(admin::database_unit_name);
  if (!installed) return open_failure(installed.error());
  if (!*installed) return {};
  if (!admin::running_as_administrator()) return open_failure(admin::ServiceError::access_denied());
  auto state = services.query_state(admin::database_unit_name);
  if (state && *state != admin::ServiceState::stopped) {
    (void)services.stop_no_block(admin::database_unit_name);
    auto deadline = services.clock().now() + uninstall_stop_wait;
    while (services.clock().now() < deadline) {
      auto now_state = services.query_state(admin::database_unit_name);
      if (now_state && *now_state == admin::ServiceState::stopped) break;
      services.clock().sleep_for(admin::service_poll_interval);
    }
  }
  auto removed = [&]() -> Result<void, admin::ServiceError> {
    KD_CHECK(services.disable(admin::database_unit_name));
    if (::unlink(services.unit_path(admin::database_unit_name).c_str()) != 0) {
      IoError error = IoError::last();
      if (!error.is_not_found()) return admin::ServiceError::io(std::move(error));
    }
    KD_CHECK(services.daemon_reload());
    return {};
  }();
  if (!removed) {
    return ErrorText::of(fmt::format("Cannot remove the {} service: {}", admin::database_service_name,
                                     admin::service_error_text(removed.error())));
  }
  admin::print_line(fmt::format("Removed service \"{}\"", admin::database_service_name));
  return {};
}

// What a deletion left in place: "{} is a mount point; ..." or "{}, {} are mount points; ...".
std::string mount_points_text(const std::vector<std::filesystem::path>& kept) {
  std::string paths;
  for (const auto& path : kept) paths += (paths.empty() ? "" : ", ") + path.string();
  if (kept.size() == 1) return fmt::format("{} is a mount point; the file system mounted there was left alone", paths);
  return fmt::format("{} are mount points; the file systems mounted there were left alone", paths);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int db_stop() {
  auto stopped = admin::stop_database_service();
  if (!stopped) return fail(stopped.error().text());
  return 0;
}

int db_uninstall(const ManagerOptions& options) {
  admin::ServiceControl services(win::system_command_runner(), admin::system_wait_clock());
  return db_uninstall(options, services);
}

int db_uninstall(const ManagerOptions& options, admin::ServiceControl& services) {
  auto data_dir = default_data_dir(options);
  if (!data_dir) return fail(data_dir.error().text());
  auto removed = remove_database_unit(services);
  (void)delete_database_firewall_rule();  // whatever happened to the unit
  if (!removed) return fail(removed.error().text());

  for (std::string_view name : stale_database_files) ::unlink((*data_dir / name).c_str());

  std::filesystem::path database = resolve_database_dir();
  if (!options.delete_data) {
    admin::print_line(fmt::format("The Kelvando Database data was kept ({})", database.string()));
    return 0;
  }
  if (auto checked = admin::refuse_link_for_install(database); !checked) return fail(checked.error().text());
  // Data of another file system is never deleted: a mount point inside the folder is left alone, with the
  // folders above it, and the command says so.
  auto deleted = remove_folder_tree(database);
  if (deleted && !deleted->empty()) {
    return fail(fmt::format("cannot delete {} ({})", database.string(), mount_points_text(*deleted)));
  }
  // A folder that is still there after the deletion is not deleted, whatever the reason.
  if (exists_no_follow(database)) {
    std::string reason = deleted ? std::string("the folder is still there") : deleted.error().text();
    return fail(fmt::format("cannot delete {} ({})", database.string(), reason));
  }
  admin::print_line(fmt::format("Deleted the Kelvando Database data ({})", database.string()));
  return 0;
}

}  // namespace kd::manager::database
