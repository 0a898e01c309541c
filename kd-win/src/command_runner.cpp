// Running system tools as child processes with captured output.
#include "kd/win/command_runner.hpp"

#include "kd/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kd::win {
namespace {

// Runs a program without a shell, collects its two output streams through pipes and turns a failed
// run into a readable error. The parent starts the child, closes its own write ends, drains both
// pipes until they end, and only then waits for the exit status. A non-zero exit code is still a
// successful run; callers can pass the output to command_failure to get an error from it.
constexpr std::size_t max_captured_bytes = 1 << 20;

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput, IoError> run(std::string_view program, const std::vector<std::string>& args) override {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return IoError::last();
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return IoError::last();
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // Runs after the dup2 actions, so the child keeps just descriptors 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string program_text(program);
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    // argv needs writable, NUL-terminated strings, and these copies must live until posix_spawn
    // returns.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child sees only these two variables; LC_ALL=C keeps its messages untranslated.
    // posix_spawn itself does not search PATH.
    std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", lang_var = "LC_ALL=C";
    char* envp[] = {path_var.data(), lang_var.data(), nullptr};

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return IoError::from_errno(rc);
    // While the parent held a write end, read would never report the end of the stream.
    out_w.reset();
    err_w.reset();

    CommandOutput output;
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open_count = 2;
    // Both pipes are drained together, because a child blocked on one full pipe would never close
    // the other.
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // poll ignores negative descriptors, so the finished stream drops out while the other
          // goes on.
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        // Output past the limit is read but dropped, so the child can keep writing. With 1048000
        // bytes stored and 4096 read, 576 are appended.
        auto room = max_captured_bytes - std::min(max_captured_bytes, sinks[i]->size());
        sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return IoError::last();
    }
    // A child killed by a signal gets the shell's convention: signal 9 gives 137.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
  }
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

IoError command_failure(std::string_view program, const CommandOutput& output) {
  auto err = trimmed(output.err);
  // Standard error that is empty or holds only blanks and line ends leaves no dangling colon in
  // the message.
  if (err.empty()) return IoError::of_kind(IoKind::other, fmt::format("{} failed (exit code {})", program, output.exit_code));
  return IoError::of_kind(IoKind::other, fmt::format("{} failed (exit code {}): {}", program, output.exit_code, err));
}

}  // namespace kd::win
