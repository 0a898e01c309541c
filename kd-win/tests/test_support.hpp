// Shared fixtures of the kd-win tests: temporary folders, running code as nobody, reading ACLs back.
#pragma once

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kd::win::test {

inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nogroup_gid = 65534;

// A fresh folder, removed with its contents at the end. Under "/" (root-owned parents, no sticky folder
// above) or under /tmp.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + (parent.back() == '/' ? "" : "/") + "kd-win-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `body` in a child process as nobody (with the given supplementary groups) and returns its exit code.
inline int run_as_nobody(const std::function<int()>& body, std::vector<gid_t> groups = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process and returns its exit code.
inline int run_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The ACL of a path as "user::rwx,group::r-x,other::---" (numeric ids), "" when there is none.
inline std::string acl_text(const std::filesystem::path& path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return "error";
  std::string out;
  if (acl_entries(acl) > 0) {
    char* t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (t) out = t;
    acl_free(t);
  }
  acl_free(acl);
  return out;
}

// Sets an ACL given as text ("u::rw-,u:1234:r--,g::---,m::r--,o::---").
inline void set_acl(const std::filesystem::path& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(p.c_str(), type, acl), 0) << text;
  acl_free(acl);
}

#define KD_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root"

}  // namespace kd::win::test
