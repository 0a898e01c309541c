// The dispatch table of the commands.
#include "commands.hpp"

#include "admin/install_dir.hpp"
#include "admin/service_install.hpp"
#include "base/command_line.hpp"
#include "database/database_commands.hpp"
#include "service/console_command.hpp"
#include "service/service_entry.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kd::manager {

namespace {

// Runs one command line from its arguments to an exit code. The arguments are parsed first; help
// and version are answered here, and the other commands go to their handlers, whose return value
// becomes the exit code unchanged. Requested output goes to stdout and errors to stderr, each
// flushed at once.
void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The fallback for a word that the parser accepts but the dispatch below has no branch for. It
// returns 1, not 2, because the command line itself was well formed.
int not_available(std::string_view command) {
  write_stderr(fmt::format("error: {} is not available in this build\n", command));
  return 1;
}

}  // namespace

int run_command_line(std::span<const std::string_view> args) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    // The usage text has no final line feed, so the format adds it.
    write_stderr(fmt::format("error: {}\n\n{}\n", parsed.error().text(), usage_text));
    return 2;
  }
  const std::string& command = parsed->command;
  const ManagerOptions& options = parsed->options;

  if (command == "help") {
    write_stdout(fmt::format("{}\n", usage_text));
    return 0;
  }
  if (command == "version") {
    write_stdout(fmt::format("kelvando-manager {}\n", manager_version));
    return 0;
  }
  if (command == "console") return console_command(options);
  if (command == "service") return service_command(options);
  if (command == "install") return admin::install_service(options);
  if (command == "uninstall") return admin::uninstall_service();
  // The flag separates the two commands: false only checks the folder, true also creates it.
  if (command == "install-dir-check") return admin::install_dir_command(options.dir, false);
  if (command == "install-dir-prepare") return admin::install_dir_command(options.dir, true);
  if (command == "db-init") return database::db_init(options);
  if (command == "db-stop") return database::db_stop();
  if (command == "db-uninstall") return database::db_uninstall(options);
  return not_available(command);
}

}  // namespace kd::manager
