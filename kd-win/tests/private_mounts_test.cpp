// The tests' private mount namespace where "/" is only a folder (a chroot) inside a mount that passes new
// mounts on: nothing mounted in it reaches the namespace around it, and the thread keeps its root folder.
#include "kd/win/testing/private_mounts.hpp"
#include "test_support.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kd::win {
namespace {

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

TEST(PrivateMounts, AChrootInsideASharedMountKeepsItsMountsToItself) {
  KD_REQUIRE_ROOT();
  test::TempDir tmp;
  const std::string shared = tmp.path().string(), root = shared + "/root", inside = root + "/tmp/x";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(root + "/proc");
  int code = test::run_in_child([&] {
    // A namespace of the test's own in which the test folder is a shared mount, as the mount around a
    // chroot may be; the chroot is its folder "root".
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (testing::make_mounts_private() != nullptr) return 2;
    if (mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
    if (mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr) != 0) return 4;
    if (mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 7;
    int inner = test::run_in_child([&] {
      if (chroot(root.c_str()) != 0 || chdir("/") != 0) return 10;
      struct stat before {}, after {};
      if (stat("/", &before) != 0) return 11;
      {
        // The thread's form: in, a mount, out again.
        testing::PrivateMountNamespace mounts;
        if (!mounts.entered()) return 12;
        if (mount("tmpfs", "/tmp/x", "tmpfs", 0, "mode=0755") != 0) return 13;
        mounts.leave();
      }
      if (stat("/", &after) != 0 || !same_folder(before, after)) return 14;  // still in the chroot
      // The child process's form.
      return test::run_in_child([] {
        if (testing::enter_private_mounts() != nullptr) return 20;
        return mount("tmpfs", "/tmp/x", "tmpfs", 0, "mode=0755") == 0 ? 0 : 21;
      });
    });
    if (inner != 0) return inner;
    // Neither tmpfs reached this namespace through the shared mount.
    struct stat x {}, parent {};
    if (stat(inside.c_str(), &x) != 0 || stat((root + "/tmp").c_str(), &parent) != 0) return 5;
    return x.st_dev == parent.st_dev ? 0 : 6;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kd::win
