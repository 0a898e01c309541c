// The Database unit's text and its installation through systemctl.
#include "database/database_unit.hpp"

#include "admin/command_output.hpp"
#include "database/database_service.hpp"
#include "admin/unit_file.hpp"
#include "kd/atomic_file.hpp"
#include "kd/win/accounts.hpp"

#include <fmt/format.h>

namespace kd::manager::database {

namespace {

// Renders the systemd unit for the PostgreSQL server and installs it so that it comes up at boot.
// configure_database_service builds the text, puts it in place with one atomic write, then has
// systemd reload and enables the unit. Starting the server is left to the caller, and failures
// come back as text naming the step.
constexpr mode_t unit_file_mode = 0644;
constexpr std::string_view database_description =
    "PostgreSQL server for Kelvando projects (open to the network; SCRAM password logins only).";

// `what` is a bare verb that completes the sentence: "open" gives "Cannot open the Kelvando
// Database service: ...".
ErrorText service_failure(std::string_view what, const admin::ServiceError& error) {
  return ErrorText::of(fmt::format("Cannot {} the {} service: {}", what, database_display_name,
                                   admin::service_error_text(error)));
}

}  // namespace

std::string database_unit_text(const std::filesystem::path& postgres_program, const std::filesystem::path& data_dir) {
  using admin::quote_unit_argument;
  // The server's own socket folder would be Debian's, which belongs to the postgres user: TCP only.
  std::string exec = fmt::format("{} -D {} -c {}", quote_unit_argument(postgres_program.string()),
                                 quote_unit_argument(data_dir.string()), quote_unit_argument("unix_socket_directories="));
  // Type=notify makes a start count as done only when the server reports that it is ready. SIGINT
  // is PostgreSQL's fast shutdown, which ends open sessions instead of waiting for them, and
  // KillMode=mixed sends it to the main process alone. StartLimitIntervalSec=0 lifts the limit on
  // restarts.
  return fmt::format(
      "# {description}\n"
      "[Unit]\n"
      "Description={name}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "User={user}\n"
      "ExecStart={exec}\n"
      "KillSignal=SIGINT\n"
      "KillMode=mixed\n"
      "# Recovery after a crash can take longer than any fixed limit.\n"
      "TimeoutStartSec=infinity\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("description", database_description), fmt::arg("name", database_display_name),
      fmt::arg("user", win::database_user_name), fmt::arg("exec", exec));
}

Result<void, ErrorText> configure_database_service(admin::ServiceControl& services,
                                                   const std::filesystem::path& postgres_program,
                                                   const std::filesystem::path& data_dir) {
  // Checked before the write, so a run without the rights leaves the unit untouched.
  if (!admin::running_as_administrator()) {
    return ErrorText::of(fmt::format("Cannot open the service manager: {}",
                                     admin::service_error_text(admin::ServiceError::access_denied())));
  }
  // The unit is written either way; the answer only picks "update" or "create" for the message of
  // a failed write.
  auto installed = services.is_installed(admin::database_unit_name);
  if (!installed) return service_failure("open", installed.error());
  auto written = write_file_atomically(services.unit_path(admin::database_unit_name),
                                       database_unit_text(postgres_program, data_dir), unit_file_mode);
  if (!written) return service_failure(*installed ? "update" : "create", admin::ServiceError::io(written.error()));
  // systemd keeps the old definition in memory until it reloads, so a later start could still use
  // the previous ExecStart.
  auto reloaded = services.daemon_reload();
  if (!reloaded) return service_failure("configure", reloaded.error());
  auto enabled = services.enable(admin::database_unit_name);
  if (!enabled) return service_failure("configure", enabled.error());
  admin::print_line(fmt::format("Installed service \"{}\"", database_display_name));
  return {};
}

}  // namespace kd::manager::database
