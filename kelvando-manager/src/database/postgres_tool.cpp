// Starting a PostgreSQL program, collecting its output and summing up a failure in one line.
#include "database/postgres_tool.hpp"

#include "admin/command_output.hpp"
#include "kd/text.hpp"
#include "kd/unique_fd.hpp"
#include "kd/win/console_text.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

// Runs a child program to its end with both output streams captured, and turns the result into
// either its standard output or a one-line error. The lower step forks, hands the child a prepared
// argument list and environment, drains two pipes and reads a third that tells a failed start from
// a failed run. The upper step decodes the text, recognises a missing shared library, prints the
// output of other failures and builds the summary from the last lines.
extern char** environ;

namespace kd::manager::database {

namespace {

// The loader's exit code and message when a program's shared library is missing.
constexpr int loader_failure_exit = 127;
constexpr std::string_view loader_missing_text = "error while loading shared libraries";
// How many non-empty lines of a failure's output the message carries.
constexpr std::size_t summary_lines = 5;

struct Finished {
  int exit_code = 0;
  std::string out, err;
};

bool is_control(unsigned char c) { return c < 32 || c == 127; }

// A line without its line break, with every control character but tab turned into a space (C1 controls,
// which are two bytes in UTF-8, as well).
std::string clean_line(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // A C1 control spans two bytes and becomes one space, so the second byte is skipped too: C2 85
    // gives a space, while C2 A9 lies above 9F and passes through unchanged.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else if (c == '\r' || c == '\n') {
      continue;
    } else if (is_control(c) && c != '\t') {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The result views the caller's text, which must outlive it. Empty lines are kept, but a final
// line break adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool blank(std::string_view s) { return trim_ascii_space(s).empty(); }

// An error here means that the program was never started or could not be waited for; a run that
// fails by itself still gives a Finished with its exit code.
Result<Finished, IoError> run_and_collect(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::optional<ToolUser> as_user) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return IoError::last();
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return IoError::last();
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  int status_pipe[2];  // carries the child's errno when exec fails
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return IoError::last();
  UniqueFd status_r(status_pipe[0]), status_w(status_pipe[1]);

  std::string path = program.string();
  std::vector<std::string> copies = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LC_MESSAGES=") || entry.starts_with("LANG=")) continue;
    env_copies.emplace_back(entry);
  }
  for (const char* v : {"LC_ALL=C", "LC_MESSAGES=C", "LANG=C"}) env_copies.emplace_back(v);
  // Pointers are taken only once env_copies is complete, since a growing vector moves its strings
  // and could leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return IoError::last();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out_w.get(), 1) >= 0 && ::dup2(err_w.get(), 2) >= 0;
    if (ok && as_user) {
      // Groups go first and the user last, because giving up root also gives up the right to
      // change groups.
      ok = ::setgroups(0, nullptr) == 0 && ::setgid(as_user->gid) == 0 && ::setuid(as_user->uid) == 0;
    }
    if (ok) ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when a step above failed; the && chain stops at the first failure, so errno
    // still belongs to it.
    int code = errno;
    (void)!::write(status_w.get(), &code, sizeof code);
    ::_exit(126);
  }
  // The parent's own write ends must go, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();
  status_w.reset();

  Finished done;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open_count = 2;
  // Both pipes are drained side by side, as a child blocked on one full pipe would never close the
  // other. A finished pipe gets fd -1, which poll ignores.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return IoError::last();
  }
  int exec_errno = 0;
  // A successful exec closes the child's write end and this reads 0 bytes; a whole int means that
  // the program never started.
  if (::read(status_r.get(), &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
    return IoError::from_errno(exec_errno);
  }
  // A death by signal is reported as shells do: signal 9 gives 137.
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return done;
}

}  // namespace

Result<std::string, ErrorText> run_postgres_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::optional<ToolUser> as_user) {
  std::string name = program.filename().string();
  auto run = run_and_collect(program, args, as_user);
  if (!run) return ErrorText::of(fmt::format("cannot run {} ({})", program.string(), run.error().text()));
  // Bytes that are not UTF-8 never reach the console or a message as they are.
  run->out = win::decode_console_output(run->out);
  run->err = win::decode_console_output(run->err);
  if (run->exit_code == 0) return std::move(run->out);
  std::string both = run->out + "\n" + run->err;
  bool missing_library = both.find(loader_missing_text) != std::string::npos;
  if (run->exit_code == loader_failure_exit && missing_library) {
    return ErrorText::of(fmt::format("{} cannot start: {}", name, missing_library_message));
  }
  admin::print_line(fmt::format("--- {} output (exit code {}) ---", name, run->exit_code));
  for (const std::string* stream : {&run->out, &run->err}) {
    for (auto line : split_lines(*stream)) admin::print_line(clean_line(line));
  }
  admin::print_line(fmt::format("--- end of {} output ---", name));
  if (missing_library) return ErrorText::of(fmt::format("{} failed: {}", name, missing_library_message));

  std::string_view source = blank(run->err) ? run->out : run->err;
  std::vector<std::string> kept;
  auto lines = split_lines(source);
  // Walks back from the end, and the loop below restores the order: of seven non-empty lines, the
  // third to the seventh are kept and joined by " | ".
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < summary_lines; ++it) {
    if (!blank(*it)) kept.push_back(clean_line(*it));
  }
  std::string summary;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!summary.empty()) summary += " | ";
    summary += *it;
  }
  return ErrorText::of(fmt::format("{} failed (exit code {}): {}", name, run->exit_code, summary));
}

}  // namespace kd::manager::database
