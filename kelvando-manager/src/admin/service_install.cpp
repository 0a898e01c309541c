// install: the unit, the service's user, the operators group, the data folder and the event source.
#include "admin/service_install.hpp"

#include "admin/command_output.hpp"
#include "admin/install_links.hpp"
#include "admin/machine_key.hpp"
#include "admin/program_data.hpp"
#include "admin/service_account.hpp"
#include "admin/unit_file.hpp"
#include "base/command_line.hpp"
#include "base/data_folder.hpp"
#include "kd/atomic_file.hpp"
#include "kd/win/accounts.hpp"
#include "kd/win/event_log.hpp"
#include "kd/win/inheritance.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <system_error>

namespace kd::manager::admin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t unit_file_mode = 0644;

// Full access for root; read, write, execute and delete for the service's user; nothing for others.
std::string data_folder_sddl(std::string_view service_sid) {
  return fmt::format("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;{})", service_sid);
}

int fail(std::string_view message) {
  print_command_error(message);
  return 1;
}

// The path made absolute against the working folder, as the service (which runs in "/") must be given it.
Result<fs::path, ErrorText> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    return ErrorText::of(fmt::format("Cannot resolve {} ({})", path.string(), IoError::from_errno(ec.value()).text()));
  }
  // Without a trailing "/", which would make the link checks follow a link.
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// The data folder, created when missing and refused when it is a link before or after.
Result<void, ErrorText> create_data_folder(const fs::path& data) {
  KD_CHECK(refuse_link_for_install(data));
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec)
    return ErrorText::of(fmt::format("Cannot create {} ({})", data.string(), IoError::from_errno(ec.value()).text()));
  KD_CHECK(refuse_link_for_install(data));
  return {};
}

}  // namespace

int install_service(const ManagerOptions& options) {
  ServiceControl services(win::system_command_runner(), system_wait_clock());
  return install_service(options, win::system_command_runner(), services);
}

int install_service(const ManagerOptions& options, win::CommandRunner& runner, ServiceControl& services) {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Cannot find this program ({})", IoError::from_errno(ec.value()).text()));

  auto runtime = default_runtime_exe(options);
  if (!runtime) return fail(runtime.error().text());
  auto runtime_abs = absolute_path(*runtime);
  if (!runtime_abs) return fail(runtime_abs.error().text());

  if (!running_as_administrator()) {
    return fail(fmt::format("Cannot open the service manager: {}", service_error_text(ServiceError::access_denied())));
  }

  // The data folder is resolved now so that the unit can carry the one that install secures.
  auto data_dir = default_data_dir(options);
  if (!data_dir) return fail(data_dir.error().text());
  auto data = plain_data_folder(*data_dir);
  if (!data) return fail(data.error().text());

  auto installed = services.is_installed(runtime_unit_name);
  if (!installed) return fail(fmt::format("Cannot create the service: {}", service_error_text(installed.error())));
  if (*installed) return fail("The service is already installed (run \"uninstall\" first)");

  ServiceCommandLine command_line{executable, std::nullopt, std::nullopt};
  if (options.data_dir) command_line.data_dir = *data;
  if (options.runtime) command_line.runtime_exe = *runtime_abs;
  auto written =
      write_file_atomically(services.unit_path(runtime_unit_name), runtime_unit_text(command_line), unit_file_mode);
  if (!written) {
    return fail(fmt::format("Cannot create the service: {}", service_error_text(ServiceError::io(written.error()))));
  }
  auto reloaded = services.daemon_reload();
  if (!reloaded) return fail(fmt::format("Cannot configure the service: {}", service_error_text(reloaded.error())));
  print_line(fmt::format("Installed service \"{}\" ({})", service_display_name, executable.string()));

  auto user = create_service_user(runner);
  if (!user) {
    return fail(fmt::format("Cannot create the system user \"{}\" ({})", win::service_user_name, user.error().text()));
  }
  if (*user) print_line(fmt::format("Created system user \"{}\"", win::service_user_name));

  auto group = win::create_local_group(win::operators_group_name, operators_group_comment, runner);
  if (!group) {
    return fail(fmt::format("Cannot create the \"{}\" group ({})", win::operators_group_name, group.error().text()));
  }
  if (*group) print_line(fmt::format("Created local group \"{}\"", win::operators_group_name));

  if (options.operator_account) {
    const std::string& account = *options.operator_account;
    auto added = win::add_local_group_member(win::operators_group_name, account, runner);
    if (!added) {
      return fail(
          fmt::format("Cannot add \"{}\" to \"{}\" ({})", account, win::operators_group_name, added.error().text()));
    }
    print_line(fmt::format("\"{}\" is a member of \"{}\" (sign out and in again to use it)", account,
                           win::operators_group_name));
  }

  // /var/lib/kelvando holds the event sources and the machine key besides the default data folder, so it is
  // secured whichever data folder is used.
  auto base = create_program_data_base_dir();
  if (!base) return fail(base.error().text());
  auto key = ensure_machine_key();
  if (!key) return fail(key.error().text());
  auto folder = create_data_folder(*data);
  if (!folder) return fail(folder.error().text());

  auto sid = win::lookup_account_sid(win::service_user_name);
  if (!sid) return fail(fmt::format("Cannot look up {} ({})", win::service_user_name, sid.error().text()));
  if (!*sid) return fail(fmt::format("{} was not found", win::service_user_name));
  auto secured = win::set_folder_dacl(*data, data_folder_sddl(**sid), true);
  if (!secured) return fail(fmt::format("Cannot set permissions on {} ({})", data->string(), secured.error().text()));
  // What an earlier console run left in the folder takes the entries that the service's user needs.
  auto passed_on = win::pass_inherited_entries_on(*data);
  if (!passed_on) return fail(passed_on.error().text());
  print_line(fmt::format("Data folder: {}", data->string()));

  auto source = win::register_event_source(win::event_source_name, *runtime_abs);
  if (source) {
    print_line(fmt::format("Registered the \"{}\" event log source", win::event_source_name));
  } else {
    print_warning(
        fmt::format("cannot register the \"{}\" event log source ({})", win::event_source_name, source.error().text()));
  }

  auto started = services.enable_now(runtime_unit_name);
  if (!started) {
    return fail(fmt::format("The service was installed but did not start: {}", service_error_text(started.error())));
  }
  print_line("Service started");
  return 0;
}

}  // namespace kd::manager::admin
