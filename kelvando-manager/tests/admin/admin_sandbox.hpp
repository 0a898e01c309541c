// A private mount namespace for one test: tmpfs over the system folders that the administrative commands
// write, copies of the user and group databases, recording fakes over systemctl, useradd, groupadd and
// usermod, and a way to run the real executable (as root or as nobody) inside it.
#pragma once

#include "kd/win/testing/private_mounts.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kd::manager::admin::testing {

struct CommandRun {
  int code = -1;
  std::string out, err;
};

// Runs the real executable in a working folder with these arguments, as root or as nobody, both streams
// captured. It is started through a descriptor opened as root: nobody may not be able to reach the build
// folder (a tree under /root).
inline CommandRun run_manager(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                            bool as_nobody = false) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  std::string exe = KD_MANAGER_EXE;
  const int exe_fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(exe_fd, 0) << exe;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::fexecve(exe_fd, argv.data(), environ);
    ::_exit(127);
  }
  ::close(exe_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class AdminSandbox {
 public:
  // Enters a new mount namespace of the calling thread; entered() is false when that is not possible (not
  // root), and the test then skips. When a step of the isolation fails, the failure is recorded, the thread
  // goes back to its own namespace at once and entered() is false: nothing is mounted after a failed step.
  AdminSandbox() {
    std::filesystem::permissions(scratch_.path, std::filesystem::perms(0755));
    namespace_.emplace(false, scratch_.path.string());
    if (!namespace_->error().empty()) ADD_FAILURE() << "sandbox: " << namespace_->error();
    if (namespace_->entered() && !isolate()) namespace_->leave();
  }
  AdminSandbox(const AdminSandbox&) = delete;
  AdminSandbox& operator=(const AdminSandbox&) = delete;

  bool entered() const { return namespace_->entered(); }

  // The scratch folder of the test (readable by everybody) and a Runtime executable inside it.
  const std::filesystem::path& scratch() const { return scratch_.path; }
  std::filesystem::path runtime_exe() const { return scratch_.path / "kelvando-runtime"; }

  // The tools' calls so far, one line each ("systemctl daemon-reload").
  std::vector<std::string> calls() const {
    std::istringstream in(manager::testing::read_file(scratch_.path / "calls.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() const { manager::testing::write_file(scratch_.path / "calls.log", ""); }
  // The state that the fake systemctl reports for every unit, and whether its enable or daemon-reload fails.
  void set_service_state(std::string_view state) const {
    manager::testing::write_file(scratch_.path / "state", std::string(state) + "\n");
  }
  void fail_service_start() const { manager::testing::write_file(scratch_.path / "fail-start", ""); }
  void fail_daemon_reload(bool fail) const {
    if (fail) {
      manager::testing::write_file(scratch_.path / "fail-reload", "");
    } else {
      std::filesystem::remove(scratch_.path / "fail-reload");
    }
  }

  // Runs the real executable with these arguments, as root or as nobody, both streams captured.
  CommandRun run(const std::vector<std::string>& args, bool as_nobody = false) const;

 private:
  // Everything after the namespace is entered; false at the first step that fails.
  bool isolate() {
    // Everything replaced here must exist on the machine (the systemd and passwd packages).
    for (const char* target : {"/etc/systemd/system", "/usr/bin/systemctl", "/usr/sbin/useradd", "/usr/sbin/groupadd",
                               "/usr/sbin/usermod", "/usr/bin/getfacl", "/usr/bin/setfacl"}) {
      if (::access(target, F_OK) != 0) return failed(std::string(target) + " is missing");
    }
    for (const char* folder : {"/etc/systemd/system", "/var/lib", "/opt"}) {
      if (!must(::mount("tmpfs", folder, "tmpfs", 0, "mode=0755"), folder)) return false;
    }
    // The user and group databases without the accounts that install creates, whatever this machine has.
    for (const char* db : {"/etc/passwd", "/etc/group"}) {
      std::ifstream in(db);
      std::string line, kept;
      while (std::getline(in, line)) {
        if (line.rfind("kelvando:", 0) == 0 || line.rfind("kelvando-operators:", 0) == 0) continue;
        kept += line + "\n";
      }
      auto copy = scratch_.path / std::filesystem::path(db).filename();
      manager::testing::write_file(copy, kept);
      if (!bind(copy, db)) return false;
    }
    const std::string log = (scratch_.path / "calls.log").string(), dir = scratch_.path.string();
    bool faked = fake("/usr/bin/systemctl", fmt::format(R"(echo "systemctl $*" >> {log}
case "$1" in
  daemon-reload) if [ -f {dir}/fail-reload ]; then exit 1; fi ;;
  show) if [ -f {dir}/state ]; then cat {dir}/state; else echo inactive; fi ;;
  enable) if [ -f {dir}/fail-start ]; then echo "Job failed" >&2; exit 1; fi; echo active > {dir}/state ;;
  stop) echo inactive > {dir}/state ;;
esac
exit 0
)",
                                                        fmt::arg("log", log), fmt::arg("dir", dir))) &&
                 fake("/usr/sbin/useradd", fmt::format(R"(echo "useradd $*" >> {log}
for a in "$@"; do name="$a"; done
echo "$name:x:990:990::/var/lib/kelvando:/usr/sbin/nologin" >> /etc/passwd
echo "$name:x:990:" >> /etc/group
)",
                                                       fmt::arg("log", log))) &&
                 fake("/usr/sbin/groupadd", fmt::format(R"(echo "groupadd $*" >> {log}
for a in "$@"; do name="$a"; done
echo "$name:x:991:" >> /etc/group
)",
                                                        fmt::arg("log", log))) &&
                 fake("/usr/sbin/usermod", fmt::format(R"(echo "usermod $*" >> {log}
new=$(awk -F: -v g="$2" -v u="$3" 'BEGIN {{ OFS = ":" }} $1 == g {{ $4 = ($4 == "" ? u : $4 "," u) }} {{ print }}' /etc/group)
printf '%s\n' "$new" > /etc/group
)",
                                                       fmt::arg("log", log)));
    if (!faked) return false;
    manager::testing::write_file(runtime_exe(), "#!/bin/sh\n");
    std::filesystem::permissions(runtime_exe(), std::filesystem::perms(0755));
    manager::testing::write_file(scratch_.path / "calls.log", "");
    return true;
  }

  static bool failed(const std::string& what) {
    ADD_FAILURE() << "sandbox: " << what;
    return false;
  }
  static bool must(int rc, const char* what) {
    if (rc == 0) return true;
    return failed(std::string(what) + ": " + std::strerror(errno));
  }
  static bool bind(const std::filesystem::path& source, const char* target) {
    return must(::mount(source.c_str(), target, nullptr, MS_BIND, nullptr), target);
  }
  bool fake(const char* tool, const std::string& script) const {
    auto path = scratch_.path / ("fake-" + std::filesystem::path(tool).filename().string());
    manager::testing::write_file(path, "#!/bin/sh\n" + script);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return bind(path, tool);
  }

  manager::testing::TestDir scratch_;
  // Left before the scratch folder is removed.
  std::optional<win::testing::PrivateMountNamespace> namespace_;
};

inline CommandRun AdminSandbox::run(const std::vector<std::string>& args, bool as_nobody) const {
  return run_manager(scratch_.path, args, as_nobody);
}

// Runs a program (no shell) and returns its standard output.
inline std::string output_of(std::vector<std::string> argv) {
  int out_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// getfacl's entries of a path (access and default entries, no header lines).
inline std::string acl_text(const std::filesystem::path& path) {
  return output_of({"/usr/bin/getfacl", "--omit-header", "--absolute-names", path.string()});
}

// "owner:group mode" with the mode in octal, of the path itself.
inline std::string owner_and_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  auto name_of_group = [](gid_t gid) {
    group* g = ::getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
  };
  std::string owner = st.st_uid == 0 ? "root" : std::to_string(st.st_uid);
  return fmt::format("{}:{} {:o}", owner, name_of_group(st.st_gid), st.st_mode & 07777);
}

}  // namespace kd::manager::admin::testing
