// Running the real kelvando-manager executable in the background: arguments, environment, signals, exit.
#pragma once

#include "test_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kd::manager::testing {

// Polls `condition` every 10 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ManagerProcess {
 public:
  // Starts the executable (the Manager unless another is named) with `args`; standard error goes to
  // `stderr_file`. NOTIFY_SOCKET is taken out of the inherited environment and set only when `notify_socket`
  // is given. `in_child` runs in the child right before the exec (to enter a private mount namespace, say);
  // when it returns false the child exits with 126.
  ManagerProcess(const std::vector<std::string>& args, std::filesystem::path stderr_file, std::string notify_socket = "",
                 const std::function<bool()>& in_child = {}, std::string exe = KD_MANAGER_EXE)
      : stderr_file_(std::move(stderr_file)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 14) != "NOTIFY_SOCKET=") env.emplace_back(*e);
    if (!notify_socket.empty()) env.push_back("NOTIFY_SOCKET=" + notify_socket);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int err = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      // The test runner may have blocked or ignored signals; the Manager starts with the defaults.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (in_child && !in_child()) _exit(126);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;
  ~ManagerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code, or -1 when the process did not exit within the limit (it is killed then) or was
  // ended by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int status = 0;
    bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      return -1;
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string stderr_text() const { return read_file(stderr_file_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path stderr_file_;
};

}  // namespace kd::manager::testing
