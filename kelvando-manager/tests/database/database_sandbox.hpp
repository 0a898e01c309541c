// A private mount and network namespace for the Database command tests: a copy of /etc (so that the real
// useradd and nft work on copies), tmpfs over /var/lib, the loopback interface up, a stand-in systemctl that
// really runs the Database unit, and a PostgreSQL 15 tree with the TimescaleDB stand-in.
#pragma once

#include "admin/admin_sandbox.hpp"
#include "kd/db/testing/postgres_tree.hpp"
#include "kd/win/testing/private_mounts.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kd::manager::database::testing {

using admin::testing::CommandRun;

class DatabaseSandbox {
 public:
  static constexpr const char* unit = "kelvando-database.service";

  DatabaseSandbox() {
    namespace fs = std::filesystem;
    fs::permissions(scratch_.path, fs::perms(0755));
    namespace_.emplace(/*new_network=*/true, scratch_.path.string());
    if (!namespace_->error().empty()) ADD_FAILURE() << "sandbox: " << namespace_->error();
    if (!namespace_->entered()) return;
    loopback_up();
    std::error_code ec;
    fs::copy("/etc", scratch_.path / "etc", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) ADD_FAILURE() << "sandbox: copy of /etc: " << ec.message();
    must(::mount((scratch_.path / "etc").c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr), "/etc");
    fs::create_directories("/etc/systemd/system");
    must(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), "/var/lib");
    fs::create_directories(state_dir());
    fs::permissions(state_dir(), fs::perms(0755));
    std::string wrapper = fmt::format("#!/bin/sh\nexec {} {} \"$@\"\n", KD_FAKE_SYSTEMCTL_EXE, state_dir().string());
    manager::testing::write_file(scratch_.path / "systemctl", wrapper);
    fs::permissions(scratch_.path / "systemctl", fs::perms(0755));
    must(::mount((scratch_.path / "systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr),
         "/usr/bin/systemctl");
    std::string error;
    tree_ = db::testing::make_postgres_tree(scratch_.path / "pg", true, error);
    if (tree_.pg_dir.empty()) ADD_FAILURE() << "sandbox: " << error;
  }

  ~DatabaseSandbox() {
    // The unit's server must not outlive the test.
    if (entered()) run_tool({"/usr/bin/systemctl", "stop", unit});
  }
  DatabaseSandbox(const DatabaseSandbox&) = delete;
  DatabaseSandbox& operator=(const DatabaseSandbox&) = delete;

  bool entered() const { return namespace_->entered(); }
  const std::filesystem::path& scratch() const { return scratch_.path; }
  const db::testing::PostgresTree& tree() const { return tree_; }
  std::filesystem::path state_dir() const { return scratch_.path / "systemd"; }

  CommandRun run(const std::vector<std::string>& args, bool as_nobody = false) const {
    return admin::testing::run_manager(scratch_.path, args, as_nobody);
  }
  // A tool's standard output (no shell).
  static std::string run_tool(std::vector<std::string> argv) { return admin::testing::output_of(std::move(argv)); }

  // The stand-in systemctl's calls so far ("systemctl stop --no-block kelvando-database.service").
  std::vector<std::string> calls() const {
    std::istringstream in(manager::testing::read_file(state_dir() / "calls.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() const { manager::testing::write_file(state_dir() / "calls.log", ""); }
  std::string unit_state() const {
    std::string s = manager::testing::read_file(state_dir() / (std::string(unit) + ".state"));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.empty() ? "inactive" : s;
  }
  std::string server_log() const { return manager::testing::read_file(state_dir() / (std::string(unit) + ".log")); }

 private:
  static void must(int rc, const char* what) {
    if (rc != 0) ADD_FAILURE() << "sandbox: " << what << ": " << std::strerror(errno);
  }
  static void loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      req.ifr_flags |= IFF_UP;
      must(::ioctl(fd, SIOCSIFFLAGS, &req), "loopback up");
    }
    ::close(fd);
  }

  manager::testing::TestDir scratch_;
  db::testing::PostgresTree tree_;
  // Left before the tree and the scratch folder are removed.
  std::optional<win::testing::PrivateMountNamespace> namespace_;
};

}  // namespace kd::manager::database::testing
