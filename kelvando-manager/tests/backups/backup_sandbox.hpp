// What a real Manager needs to run backups in a test: a machine key of the test's own (bound over
// /var/lib in the Manager's private mount namespace), a datagram socket standing in for journald (bound
// over /run), and a PostgreSQL server on loopback that knows the administrator login of that key.
#pragma once

#include "kd/db/admin_password.hpp"
#include "kd/db/testing/test_server.hpp"
#include "kd/win/dpapi.hpp"
#include "kd/win/testing/private_mounts.hpp"
#include "test_dir.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kd::manager::testing {

class BackupSandbox {
 public:
  BackupSandbox() {
    namespace fs = std::filesystem;
    fs::create_directories(var_lib() / "kelvando");
    fs::create_directories(run() / "systemd" / "journal");
    journal_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (run() / "systemd" / "journal" / "socket").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(journal_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error_ = "cannot bind the journal socket";
    int big = 4 << 20;
    (void)::setsockopt(journal_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    // The administrator password that the Manager will build from this key.
    win::set_machine_key_path(var_lib() / "kelvando" / "machine.key");
    auto password = db::build_admin_password(true);
    win::set_machine_key_path(std::string(win::default_machine_key_path));
    if (!password) {
      error_ = password.error().text();
      return;
    }
    db::testing::TestServerOptions options;
    options.roles.push_back(db::testing::TestRole{std::string(db::admin_role), *password});
    server_ = db::testing::TestServer::start(options, error_);
  }
  ~BackupSandbox() {
    if (journal_ >= 0) ::close(journal_);
  }
  BackupSandbox(const BackupSandbox&) = delete;
  BackupSandbox& operator=(const BackupSandbox&) = delete;

  // Empty when everything is ready.
  const std::string& error() const { return error_; }
  const TestDir& dir() const { return dir_; }
  db::testing::TestServer& server() const { return *server_; }

  // For ManagerProcess: the child's own mount namespace with the key and the journal in their places.
  std::function<bool()> enter() const {
    const std::string var_lib_dir = var_lib().string(), run_dir = run().string();
    return [var_lib_dir, run_dir] {
      return win::testing::enter_private_mounts() == nullptr &&
             ::mount(var_lib_dir.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(run_dir.c_str(), "/run", nullptr, MS_BIND, nullptr) == 0;
    };
  }

  // Whether a child may make a mount namespace here (root, and namespaces allowed); entering it must then
  // work, chroot or not.
  bool can_enter() const {
    pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Every journal entry that came so far, each the fields of its datagram.
  std::vector<std::string> journal_entries() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(journal_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      entries_.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return entries_;
  }

 private:
  std::filesystem::path var_lib() const { return dir_ / "var-lib"; }
  std::filesystem::path run() const { return dir_ / "run"; }

  TestDir dir_;
  int journal_ = -1;
  std::string error_;
  std::unique_ptr<db::testing::TestServer> server_;
  std::vector<std::string> entries_;
};

}  // namespace kd::manager::testing
