// Parsing the command line.
#include "base/command_line.hpp"

#include "kd/decimal.hpp"
#include "kd/io_error.hpp"
#include "kd/text.hpp"
#include "kd/win/pipe_name.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kd::manager {

namespace fs = std::filesystem;

// Turns the program's arguments into one command word plus ManagerOptions, and works out the paths
// that depend on those options. parse_command_line goes through the arguments once, left to right,
// takes each as a command, an option with a value or a flag, and stops at the first error. The two
// default_ functions run on the finished options, and only default_runtime_exe looks at the file
// system. The usage text is plain data that nothing here checks against the tables below, so a new
// command or option has to be added to both.
const std::string_view usage_text =
    "Usage: kelvando-manager <command> [options]\n"
    "\n"
    "Commands:\n"
    "  console              Run in this console (development; Ctrl+C stops)\n"
    "  service              Run as the systemd service (started by systemd)\n"
    "  install              Install and start the systemd service (administrator)\n"
    "  uninstall            Stop and remove the systemd service (administrator)\n"
    "  db-init              Set up the Kelvando Database, its service and the firewall rule\n"
    "                       (administrator; the database is open to the network)\n"
    "  db-stop              Stop the Kelvando Database service (administrator; upgrades)\n"
    "  db-uninstall         Stop and remove the Kelvando Database service and its firewall rule\n"
    "                       (administrator)\n"
    "  install-dir-check    Setup: check that only administrators can change the install folder\n"
    "  install-dir-prepare  Setup: the same check, then create the folder securely (administrator)\n"
    "\n"
    "Options:\n"
    "  --data-dir <dir>     Data folder (default: /var/lib/kelvando/runtime)\n"
    "  --pipe <name>        Control pipe (default: /run/kelvando/kelvando-manager.sock)\n"
    "  --runtime <exe>      kelvando-runtime executable (default: next to this program)\n"
    "  --operator <account> install: add this account to \"kelvando-operators\"\n"
    "  --no-database        Start projects without the Kelvando Database (development builds only)\n"
    "  --publish-port <p>   console: publish listener port (instead of the saved one; testing)\n"
    "  --publish-loopback   console: publish listener on 127.0.0.1 only (testing)\n"
    "  --pg-dir <dir>       db-init: PostgreSQL folder (bin, lib, share)\n"
    "  --port <port>        db-init: Kelvando Database port (default 5433)\n"
    "  --delete-data        db-uninstall: also delete all project databases\n"
    "  --dir <dir>          install-dir-*: the install folder\n"
    "  --help, --version";

namespace {

// A word listed here also needs its branch in run_command_line; without one it parses and then
// ends in not_available.
constexpr std::string_view command_words[] = {"console",      "service",           "install",
                                              "uninstall",    "db-init",           "db-stop",
                                              "db-uninstall", "install-dir-check", "install-dir-prepare"};
// Each option here takes the next argument as its value and needs a branch in parse_command_line,
// or its value would be consumed and dropped without an error.
constexpr std::string_view value_options[] = {"--data-dir", "--pipe", "--runtime", "--operator",
                                              "--publish-port", "--pg-dir", "--port", "--dir"};

// Compares whole words, case included, so "--port=5433" matches no entry and ends as an unknown
// argument.
bool one_of(std::string_view word, std::span<const std::string_view> list) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

// 1 to 65535: digits only, one optional leading "+", leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_plus_decimal(text, 65535);
  // The call above sets only an upper limit, so 0 is refused here; that limit also keeps the cast
  // below from losing digits.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

ErrorText fail(std::string text) { return ErrorText::of(std::move(text)); }

}  // namespace

// Commands and options may come in any order, and a repeated option keeps its last value: "--port
// 6000 db-init --port 6001" gives db-init with port 6001. Whether an option suits the command is
// not checked here.
Result<ParsedCommandLine, ErrorText> parse_command_line(std::span<const std::string_view> args) {
  ParsedCommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Comes first because the messages below quote the argument.
    if (!is_valid_utf8(arg)) return fail("arguments must be valid Unicode");

    std::string_view command;
    if (one_of(arg, command_words)) command = arg;
    else if (arg == "-h" || arg == "--help") command = "help";
    else if (arg == "-V" || arg == "--version") command = "version";
    // Help and version fill the same single slot as the command words, so "console --help" fails
    // with --help as the unknown argument.
    if (!command.empty()) {
      if (!out.command.empty()) return fail(fmt::format("unknown argument \"{}\"", arg));
      out.command = std::string(command);
      continue;
    }

    if (one_of(arg, value_options)) {
      // The next argument is the value whatever it looks like: "--data-dir --port 5" takes
      // "--port" as the folder and then fails on "5". A missing value and one that is not valid
      // UTF-8 give the same message.
      if (i + 1 >= args.size() || !is_valid_utf8(args[i + 1])) return fail(fmt::format("{} needs a value", arg));
      // Steps onto the value, so that the loop's own increment then passes it instead of reading
      // it as an argument.
      std::string_view value = args[++i];
      auto& o = out.options;
      if (arg == "--data-dir") o.data_dir = fs::path(std::string(value));
      else if (arg == "--runtime") o.runtime = fs::path(std::string(value));
      else if (arg == "--operator") o.operator_account = std::string(value);
      else if (arg == "--pg-dir") o.pg_dir = fs::path(std::string(value));
      else if (arg == "--dir") o.dir = fs::path(std::string(value));
      else if (arg == "--pipe") {
        // The result serves only as a test of the form; the option keeps the text as typed.
        if (!win::pipe_socket_path(value)) return fail("--pipe must look like \\\\.\\pipe\\<name>");
        o.pipe = std::string(value);
      } else if (arg == "--publish-port") {
        auto port = parse_port(value);
        if (!port) return fail("--publish-port must be 1-65535");
        o.publish_port = port;
      } else if (arg == "--port") {
        auto port = parse_port(value);
        if (!port) return fail("--port must be 1-65535");
        o.port = port;
      }
      continue;
    }

    if (arg == "--publish-loopback") out.options.publish_loopback = true;
    else if (arg == "--delete-data") out.options.delete_data = true;
    else if (arg == "--no-database") return fail("--no-database is only available in development builds");
    else return fail(fmt::format("unknown argument \"{}\"", arg));
  }
  // Can be tested only after the loop, since the command may follow its options. An empty argument
  // list also ends here.
  if (out.command.empty()) return fail("a command is required");
  return out;
}

// Has no failing path of its own. A given folder is returned as typed, even when relative;
// plain_data_folder is what makes one absolute.
Result<fs::path, ErrorText> default_data_dir(const ManagerOptions& options) {
  if (options.data_dir) return *options.data_dir;
  return fs::path(std::string(default_data_folder));
}

// Each branch only picks a candidate path; both then go through the same check at the end.
Result<fs::path, ErrorText> default_runtime_exe(const ManagerOptions& options) {
  fs::path exe;
  if (options.runtime) {
    // A relative path is taken from the working folder now: each Runtime starts in its own state folder, where
    // the same text would name another file.
    std::error_code ec;
    exe = options.runtime->is_relative() ? fs::absolute(*options.runtime, ec) : *options.runtime;
    if (ec) return fail(fmt::format("{} was not found", options.runtime->string()));
  } else {
    std::error_code ec;
    // The kernel's link to the running executable, which depends neither on the working folder nor
    // on how the program was called. For /opt/x/kelvando-manager the result is
    // /opt/x/kelvando-runtime.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("Cannot find this program's folder ({})", IoError::from_errno(ec.value()).text()));
    exe = self.parent_path() / std::string(runtime_exe_name);
  }
  struct stat st {};
  // stat follows links, so a link to an executable passes and a dangling one fails. Every stat
  // failure reads as "not found", and execute permission is not part of the test.
  if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail(fmt::format("{} was not found", exe.string()));
  return exe;
}

}  // namespace kd::manager
