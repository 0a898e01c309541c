// The texts of the cluster's files and the edits db-init makes to postgresql.conf.
#include "database/cluster_files.hpp"

#include "base/write_error_text.hpp"
#include "kd/text.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace kd::manager::database {

namespace {

// Builds and edits the configuration texts of a PostgreSQL cluster and writes them to its data
// folder. The text functions work on strings alone; write_database_conf reads the files, runs the
// edits in turn and writes back only what differs, so a repeated run with the same port changes
// nothing. The port reader and the port writer share one line parser and both go by the last
// match, which is also the setting PostgreSQL uses.
constexpr std::string_view kelvando_conf_name = "kelvando.conf";
constexpr std::string_view postgresql_conf_name = "postgresql.conf";
constexpr std::string_view include_line_template = "include_if_exists = '{}'";

// Compared as a whole with the file on disk, so any edit to this text, even in a comment, makes
// the next write_database_conf replace the file and report a change. TimescaleDB takes its 16
// workers out of the 24 worker processes, which leaves 8 for other uses.
constexpr std::string_view kelvando_conf =
    "# Managed by Kelvando db-init. Changes are overwritten.\n"
    "# Open to the network (pg_hba.conf: SCRAM-SHA-256 from any address).\n"
    "listen_addresses = '*'\n"
    "# TimescaleDB (Timescale License): Kelvando system databases only.\n"
    "shared_preload_libraries = 'timescaledb'\n"
    "timescaledb.license = 'timescale'\n"
    "# No usage data is sent to Timescale.\n"
    "timescaledb.telemetry_level = off\n"
    "# Background jobs (compression / retention policies): one scheduler per system database + jobs.\n"
    "timescaledb.max_background_workers = 16\n"
    "max_worker_processes = 24\n"
    "# Each running project uses a few connections (users, user log, alarms, trends).\n"
    "max_connections = 200\n";

constexpr std::string_view pg_hba_conf =
    "# Kelvando Database (managed by Kelvando db-init; changes are overwritten).\n"
    "# Open to the network: Kelvando Studio and Kelvando Runtime may run on other computers.\n"
    "# Only SCRAM-SHA-256 password logins are accepted.\n"
    "host    all    all    0.0.0.0/0    scram-sha-256\n"
    "host    all    all    ::/0         scram-sha-256\n";

// Splits so that joining the pieces with line feeds gives back the exact text: "a\n" yields "a"
// and an empty last piece, and an empty text yields one empty piece. The views point into the
// text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The port of an active "port = N" line (spaces around "=" optional, an end-of-line comment allowed).
std::optional<std::uint16_t> port_of_line(std::string_view line) {
  line = trim_ascii_space(line);
  // A commented-out "#port = 5433" fails here. A longer setting name that begins with "port"
  // passes, but is turned down below when no number follows.
  if (!line.starts_with("port")) return std::nullopt;
  line.remove_prefix(4);
  line = trim_ascii_space(line);
  if (line.starts_with('=')) line.remove_prefix(1);
  line = trim_ascii_space(line);
  if (line.starts_with('\'')) line.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // Zero, values above 65535 and numbers too large to parse make the line count as no port line at
  // all. So "port = '5433' # main" gives 5433, while "port = 70000" gives none.
  if (ec != std::errc() || end == line.data() || value == 0 || value > 65535) return std::nullopt;
  std::string_view rest = trim_ascii_space(std::string_view(end, static_cast<std::size_t>(line.data() + line.size() - end)));
  if (rest.starts_with('\'')) rest.remove_prefix(1);
  rest = trim_ascii_space(rest);
  if (!rest.empty() && !rest.starts_with('#')) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Follows symbolic links, so a link to a regular file counts, while a folder or a dangling link
// does not.
bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view kelvando_conf_text() { return kelvando_conf; }
std::string_view pg_hba_conf_text() { return pg_hba_conf; }

std::string creation_block(std::uint16_t port) {
  return fmt::format(
      "\n# Kelvando Database (Kelvando db-init)\nport = {}\npassword_encryption = scram-sha-256\n"
      "logging_collector = on\nlog_directory = 'log'\n",
      port);
}

std::optional<std::uint16_t> configured_port(std::string_view postgresql_conf) {
  std::optional<std::uint16_t> port;
  for (auto line : lines_of(postgresql_conf)) {
    if (auto p = port_of_line(line)) port = p;
  }
  return port;
}

// With port 6000, the lines "port = 5432" and "port = 5433" keep the first and turn the second
// into "port = 6000". The whole line is replaced, including a comment at its end. The untouched
// lines and the final line feed come out as they were.
std::string with_port(std::string_view postgresql_conf, std::uint16_t port) {
  auto lines = lines_of(postgresql_conf);
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (port_of_line(lines[i])) last = i;
  }
  std::string port_line = fmt::format("port = {}", port);
  if (!last) {
    std::string text(postgresql_conf);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + port_line + "\n";
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += i == *last ? std::string_view(port_line) : lines[i];
  }
  return out;
}

std::optional<std::string> with_include_line(std::string_view postgresql_conf) {
  std::string include = fmt::format(fmt::runtime(include_line_template), kelvando_conf_name);
  for (auto line : lines_of(postgresql_conf)) {
    // Only the exact line counts, apart from surrounding spaces; one with a comment behind it is
    // not recognised and a second include line is appended.
    if (trim_ascii_space(line) == include) return std::nullopt;
  }
  std::string text(postgresql_conf);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text + include + "\n";
}

std::filesystem::path postgres_share_dir(const std::filesystem::path& pg_dir, std::string_view major) {
  std::error_code ec;
  if (std::filesystem::is_directory(pg_dir / "share", ec)) return pg_dir / "share";
  // For /usr/lib/postgresql/16 and major 16 this gives /usr/share/postgresql/16. The ".." parts
  // are resolved in the text alone, without looking at the disk.
  return (pg_dir / ".." / ".." / ".." / "share" / "postgresql" / major).lexically_normal();
}

TimescaleFiles timescale_files(const std::filesystem::path& pg_dir, const std::filesystem::path& share_dir) {
  return TimescaleFiles{pg_dir / "lib" / "timescaledb.so", share_dir / "extension" / "timescaledb.control"};
}

Result<bool, ErrorText> write_database_conf(const OwnedFolder& data, const TimescaleFiles& timescale,
                                            std::optional<std::uint16_t> port, const Ownership& owner) {
  // Checked before anything is written, so a missing extension file leaves the configuration as it
  // was.
  for (const auto* file : {&timescale.module, &timescale.control}) {
    if (!regular_file(*file)) return ErrorText::of(fmt::format("TimescaleDB is missing ({})", file->string()));
  }
  bool changed = false;
  auto current = data.read_file(kelvando_conf_name);
  // A failed read, a missing file and a different text are treated alike: the file is written
  // anew.
  if (!current || !*current || **current != kelvando_conf) {
    auto written = data.write_file(kelvando_conf_name, kelvando_conf, owner);
    if (!written) return ErrorText::of(format_cannot_write_error(data.path() / kelvando_conf_name, written.error()));
    changed = true;
  }
  auto conf_path = data.path() / postgresql_conf_name;
  auto conf = data.read_file(postgresql_conf_name);
  // The outer result tells of a failed read, the inner one of a missing file. Unlike
  // kelvando.conf, this file is not created here, so both cases end in an error.
  if (!conf || !*conf) {
    std::string error = conf ? "No such file or directory (os error 2)" : conf.error().text();
    return ErrorText::of(fmt::format("cannot read {} ({})", conf_path.string(), error));
  }
  std::string text = std::move(**conf);
  bool conf_changed = false;
  if (auto included = with_include_line(text)) {
    text = std::move(*included);
    conf_changed = true;
  }
  // Without a requested port the existing line stays. A text with no active port line compares as
  // different, so with_port then appends one.
  if (port && configured_port(text) != port) {
    text = with_port(text, *port);
    conf_changed = true;
  }
  if (conf_changed) {
    auto written = data.write_file(postgresql_conf_name, text, owner);
    if (!written) return ErrorText::of(format_cannot_write_error(conf_path, written.error()));
  }
  return changed || conf_changed;
}

}  // namespace kd::manager::database
