// Whether only root can change a path, on real trees under "/" (root-owned, nothing sticky above) and /tmp.
#include "kd/win/security.hpp"
#include "test_support.hpp"

#include <sys/stat.h>

namespace kd::win {
namespace {

using test::set_acl;
using test::TempDir;

// Asks only_trusted_can_change about real folders and compares its answer with the expected one
// for a given access mask. Each case builds its own folder, owner, mode, ACL or link under one
// shared temporary folder and hands back the path to ask about. The expected answers depend on the
// path itself, on the folders above it and on where links lead. Root is needed because the cases
// give folders to other owners.
constexpr std::uint32_t install_tree_mask = 0x520D0156;
// A subset of the mask above: 0x120D0040 & 0x520D0156 = 0x120D0040, so it asks about fewer rights.
constexpr std::uint32_t ancestor_mask = 0x120D0040;
// Turns the question to reading: an r-x entry for uid 65534 passes with install_tree_mask but
// fails with this mask.
constexpr std::uint32_t read_mask = 0x00000001;

TEST(OnlyTrustedCanChange, RealTrees) {
  KD_REQUIRE_ROOT();
  // Placed under "/" because a folder under /tmp gets false whatever its own mode, which would
  // spoil the cases that expect true.
  TempDir root("/");
  // chmod follows the creation because the umask may trim the mode of a new folder. Only the last
  // folder of `name` gets the mode and owner, so a case with a special parent calls this for the
  // parent first.
  auto dir = [&](const std::string& name, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
    auto p = root / name;
    std::filesystem::create_directories(p);
    chmod(p.c_str(), mode);
    chown(p.c_str(), uid, gid);
    return p;
  };
  struct Case {
    const char* what;
    // Runs inside the loop, just before the question. The folder names differ between cases, so no
    // ACL or mode carries over.
    std::function<std::filesystem::path()> make;
    std::uint32_t mask;
    // True means only root can use the asked rights. For "masked", the group entry rwx is cut by
    // the ACL mask r-x to r-x, so no write is left and the answer is true.
    bool expected;
  } cases[] = {
      {"root-owned 0755 tree", [&] { return dir("plain"); }, install_tree_mask, true},
      {"a root-owned folder below a user-owned folder",
       [&] { dir("user-owned", 0755, test::nobody_uid, test::nogroup_gid); return dir("user-owned/inner"); }, install_tree_mask, false},
      {"owned by nobody, nothing granted", [&] { return dir("nobodys", 0700, test::nobody_uid); }, install_tree_mask, false},
      {"ACL entry gives a user write", [&] { auto p = dir("acl-write"); set_acl(p, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"); return p; }, install_tree_mask, false},
      {"ACL entry gives a user read only", [&] { auto p = dir("acl-read"); set_acl(p, "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x"); return p; }, install_tree_mask, true},
      {"the same entry with a read mask", [&] { auto p = dir("acl-read2"); set_acl(p, "u::rwx,g::r-x,o::---,u:65534:r-x,m::r-x"); return p; }, read_mask, false},
      {"write held back by the ACL mask", [&] { auto p = dir("masked"); set_acl(p, "u::rwx,g::r-x,o::r-x,g:65534:rwx,m::r-x"); return p; }, install_tree_mask, true},
      {"ACL entry gives a group write", [&] { auto p = dir("acl-group"); set_acl(p, "u::rwx,g::r-x,o::r-x,g:65534:rwx,m::rwx"); return p; }, install_tree_mask, false},
      {"write only in the default ACL (new children)",
       [&] { auto p = dir("default-only"); set_acl(p, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", ACL_TYPE_DEFAULT); return p; }, install_tree_mask, true},
      {"root's group may write", [&] { return dir("root-group", 0775); }, install_tree_mask, true},
      {"another owning group may write", [&] { return dir("other-group", 0775, 0, test::nogroup_gid); }, install_tree_mask, false},
      {"others may write", [&] { return dir("others", 0757); }, ancestor_mask, false},
      {"others may read, read asked", [&] { return dir("others-read"); }, read_mask, false},
      {"a sticky world-writable folder above", [&] { dir("sticky", 01777); return dir("sticky/inner"); }, install_tree_mask, false},
      {"a writable folder above", [&] { dir("open", 0777); return dir("open/inner"); }, read_mask, false},
      {"a link to a trusted folder", [&] { auto t = dir("link-target"); auto l = root / "good-link"; symlink(t.c_str(), l.c_str()); return l; }, install_tree_mask, true},
      {"a link into /tmp", [&] { auto l = root / "tmp-link"; symlink("/tmp", l.c_str()); return l; }, install_tree_mask, false},
      {"'..' through a link leads elsewhere",
       [&] { dir("open2", 0777); dir("open2/x"); auto l = root / "dotdot-link"; symlink((root / "open2/x").c_str(), l.c_str()); return root / "dotdot-link/.."; },
       read_mask, false},
  };
  for (const auto& c : cases) {
    auto path = c.make();
    auto r = only_trusted_can_change(path, c.mask);
    // An error is not the same as the answer false: it ends the test here, while a wrong answer is
    // reported and the next case still runs.
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(OnlyTrustedCanChange, StickyTmpAndErrors) {
  KD_REQUIRE_ROOT();
  TempDir tmp;  // under /tmp: root-owned 0755, but /tmp is world-writable (sticky)
  auto r = only_trusted_can_change(tmp.path(), ancestor_mask);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // "/" has no folder above it, so its own owner and permissions decide.
  auto root_itself = only_trusted_can_change("/", install_tree_mask);
  ASSERT_TRUE(root_itself);
  EXPECT_TRUE(*root_itself);

  // A missing path must give a not-found error rather than false.
  auto missing = only_trusted_can_change(tmp / "missing", install_tree_mask);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // Length 4 keeps the "b" behind the NUL; without it the string would be "/a".
  auto nul = only_trusted_can_change(std::string("/a\0b", 4), install_tree_mask);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains NUL");
}

}  // namespace
}  // namespace kd::win
