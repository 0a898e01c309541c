// Creating the service's system user with useradd.
#include "admin/service_account.hpp"

#include "admin/program_data.hpp"
#include "kd/win/accounts.hpp"

#include <string>
#include <vector>

namespace kd::manager::admin {

namespace {

// Creates a system user by running useradd, but only after a lookup has shown that the user is
// missing, so a repeated call returns false and runs nothing. The service's own user takes the
// same path with a fixed name and home folder.
constexpr std::string_view no_login_shell = "/usr/sbin/nologin";

}  // namespace

Result<bool, IoError> create_service_user(win::CommandRunner& runner) {
  return create_system_user(runner, win::service_user_name, program_data_base_folder);
}

Result<bool, IoError> create_system_user(win::CommandRunner& runner, std::string_view user_name,
                                         std::string_view home_dir) {
  const std::string user(user_name);
  KD_TRY(auto existing, win::find_user(user));
  if (existing) return false;
  KD_TRY(auto group, win::find_group(user));
  std::vector<std::string> args = {"--system",   "--no-create-home",
                                   "--home-dir", std::string(home_dir),
                                   "--shell",    std::string(no_login_shell)};
  // useradd refuses --user-group when a group of that name exists, so the new user joins the
  // existing group through --gid.
  if (group) {
    args.insert(args.end(), {"--gid", user});
  } else {
    args.emplace_back("--user-group");
  }
  args.push_back(user);
  KD_TRY(auto output, runner.run(useradd_program, args));
  // A successful run only says that useradd was executed; its exit code decides whether the user
  // was created.
  if (output.exit_code != 0) return win::command_failure(useradd_program, output);
  return true;
}

}  // namespace kd::manager::admin
