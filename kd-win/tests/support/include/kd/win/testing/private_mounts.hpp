// A private mount namespace for a test, also where the root folder is no mount point (a chroot): for a
// child process (enter_private_mounts, safe between fork and exec) or for the test's thread until it leaves
// (PrivateMountNamespace).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kd::win::testing {

namespace detail {

// With the working folder outside the root folder, ".." climbs up to the namespace's topmost folder.
inline const char* climb_to_top() {
  for (;;) {
    struct stat here {}, up {};
    if (::stat(".", &here) != 0) return "look at .";
    if (::stat("..", &up) != 0) return "look at ..";
    if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) return nullptr;
    if (::chdir("..") != 0) return "climb";
  }
}

}  // namespace detail

// Makes every mount of the calling thread's mount namespace (a new one) private, so that nothing mounted in
// it reaches another namespace. Where "/" is a mount, one call does it. In a chroot "/" is only a folder
// inside a mount that may pass new mounts on (and a bind of "/" onto itself would be passed on too): then the
// thread goes through `below_root`, a folder under its root, to the namespace's own root, makes the whole
// tree private there and returns to its root and working folder. No allocation: a child may call it between
// fork and exec. Null when done, else the step that failed (errno tells why); a thread that could not get
// back to its root folder is aborted.
inline const char* make_mounts_private(const char* below_root = "/tmp") {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return nullptr;
  if (errno != EINVAL) return "make / private";
  // Opened inside the new namespace: these name its copies of the root and working folders.
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char* failed = nullptr;
  if (root < 0 || cwd < 0) {
    failed = "open the root and working folders";
  } else if (::chdir("/") != 0) {
    failed = "go to /";
  } else if (::chroot(below_root) != 0) {
    failed = "leave the root folder";
  } else if ((failed = detail::climb_to_top()) == nullptr) {
    if (::chroot(".") != 0) {
      failed = "take the namespace's root";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failed = "make the namespace's root private";
    }
  }
  int saved = errno;
  // Back to the root and working folders, whatever happened above.
  if (root >= 0 && cwd >= 0 && (::fchdir(root) != 0 || ::chroot(".") != 0 || ::fchdir(cwd) != 0)) std::abort();
  if (root >= 0) ::close(root);
  if (cwd >= 0) ::close(cwd);
  errno = saved;
  return failed;
}

// A new mount namespace (with `extra_flags` for further namespaces) whose mounts are all private, for a
// child process that never goes back; between fork and exec too. Null when done, else the failed step.
inline const char* enter_private_mounts(int extra_flags = 0, const char* below_root = "/tmp") {
  if (::unshare(CLONE_NEWNS | extra_flags) != 0) return "unshare";
  return make_mounts_private(below_root);
}

// The calling thread in a new mount namespace with private mounts (and a new network namespace when asked)
// until leave(), which returns it to its original namespaces, root folder and working folder. Not root, or
// no namespaces allowed: not entered, no error (the test skips). A failed step: not entered, error() says what failed, and the thread is
// back in its own namespaces already, so nothing is mounted after it.
class PrivateMountNamespace {
 public:
  explicit PrivateMountNamespace(bool new_network = false, const std::string& below_root = "/tmp") {
    if (::geteuid() != 0) return;
    original_mounts_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (new_network) original_network_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    original_root_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    original_cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_mounts_ < 0 || (new_network && original_network_ < 0) || original_root_ < 0 || original_cwd_ < 0) {
      error_ = std::string("open the original namespaces: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNS | (new_network ? CLONE_NEWNET : 0)) != 0) return;  // not allowed here: skip
    entered_ = true;
    if (const char* failed = make_mounts_private(below_root.c_str())) {
      error_ = std::string(failed) + ": " + std::strerror(errno);
      leave();
    }
  }
  ~PrivateMountNamespace() {
    leave();
    for (int fd : {original_mounts_, original_network_, original_root_, original_cwd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;

  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

  // Entering a mount namespace sets the root and working folders to its own: both are put back.
  void leave() {
    if (!entered_) return;
    if (::setns(original_mounts_, CLONE_NEWNS) != 0 ||
        (original_network_ >= 0 && ::setns(original_network_, CLONE_NEWNET) != 0) || ::fchdir(original_root_) != 0 ||
        ::chroot(".") != 0 || ::fchdir(original_cwd_) != 0)
      std::abort();
    entered_ = false;
  }

 private:
  int original_mounts_ = -1;
  int original_network_ = -1;
  int original_root_ = -1;
  int original_cwd_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace kd::win::testing
