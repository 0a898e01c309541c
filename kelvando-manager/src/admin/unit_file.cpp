// The text of kelvando-runtime.service, the Manager's settings as systemd unit options.
#include "admin/unit_file.hpp"

#include "kd/win/accounts.hpp"

#include <fmt/format.h>

namespace kd::manager::admin {

namespace {

// Restarts follow every failure after 5 s and never run out (the failure count that would reset after a day
// never reaches a limit), so systemd's start rate limit is off.
constexpr int restart_delay_seconds = 5;
// Long enough for the whole shut-down: the backup scheduler (35 s), then the projects (35 s), then the rest;
// the Manager extends it while it stops.
constexpr int stop_timeout_seconds = 90;

bool is_plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@' || c == '%' || c == '$';
}

}  // namespace

std::string quote_unit_argument(std::string_view argument) {
  bool plain = !argument.empty();
  for (char c : argument) plain = plain && is_plain_char(c);
  std::string out;
  if (!plain) out += '"';
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

std::string runtime_unit_text(const ServiceCommandLine& command_line) {
  std::string exec = quote_unit_argument(command_line.executable.string()) + " service";
  if (command_line.data_dir) exec += " --data-dir " + quote_unit_argument(command_line.data_dir->string());
  if (command_line.runtime_exe) exec += " --runtime " + quote_unit_argument(command_line.runtime_exe->string());
  return fmt::format(
      "# {description}\n"
      "# Written by \"kelvando-manager install\"; \"kelvando-manager uninstall\" removes it.\n"
      "[Unit]\n"
      "Description={display_name}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={exec}\n"
      "User={user}\n"
      "SupplementaryGroups={operators}\n"
      "RuntimeDirectory=kelvando\n"
      "RuntimeDirectoryMode=0755\n"
      "Restart=on-failure\n"
      "RestartSec={restart}\n"
      "KillMode=mixed\n"
      "TimeoutStopSec={stop}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("description", service_description), fmt::arg("display_name", service_display_name),
      fmt::arg("exec", exec), fmt::arg("user", win::service_user_name),
      fmt::arg("operators", win::operators_group_name), fmt::arg("restart", restart_delay_seconds),
      fmt::arg("stop", stop_timeout_seconds));
}

}  // namespace kd::manager::admin
