// Folders created and secured from SDDL, with the ACLs read back through libacl and tried as nobody.
#include "kd/win/security.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace kd::win {
namespace {

using test::acl_text;
using test::TempDir;

// The entries for SY and BA both land on root's user:: rights, and BU's 0x1200a9 comes out as r-x
// for group and other. With OICI on all three, the default ACL reads the same as the access ACL.
constexpr const char* base_sddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat reports a link itself, not its target. When it fails, the caller gets the zeroed struct,
  // so the mode is 0.
  lstat(p.c_str(), &st);
  return st;
}

// Tries a real file creation as nobody and reports whether it worked. The file is left behind, and
// O_EXCL fails on an existing name, so a second call on the same folder returns false after a
// success. NamedAccountsBecomeAclEntries reads the ACL of that leftover file.
bool nobody_can_create_in(const std::filesystem::path& dir) {
  std::string file = (dir / "by-nobody").string();
  int code = test::run_as_nobody([&] {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    return fd >= 0 ? 0 : 1;
  });
  return code == 0;
}

TEST(FolderSecurity, CreateSecuredSetsOwnerAndProtectedAcl) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto dir = tmp / "a/b";
  // Neither a nor a/b exists yet in the fresh temporary folder, so the call has to make the parent
  // too.
  ASSERT_TRUE(create_folder_secured(dir, base_sddl));
  auto st = stat_of(dir);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type bits and keeps the setuid, setgid and sticky bits, so a stray one
  // of those would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::r-x,other::r-x");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,group::r-x,other::r-x");
  EXPECT_FALSE(nobody_can_create_in(dir));

  // Over an existing folder: only owner and access list change.
  ASSERT_TRUE(create_folder_secured(dir, "O:S-1-22-1-65534G:S-1-22-2-65534D:P(A;OICI;FA;;;S-1-22-1-65534)"));
  st = stat_of(dir);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The entry for uid 65534 names the new owner, so it becomes user:: and no named entry or mask
  // appears.
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
  // Meaningful only because the first attempt failed: a leftover by-nobody would make O_EXCL
  // refuse here.
  EXPECT_TRUE(nobody_can_create_in(dir));
}

TEST(FolderSecurity, NamedAccountsBecomeAclEntries) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto dir = tmp / "data";
  ASSERT_TRUE(create_folder_secured(dir, base_sddl));
  // Here uid 65534 is not the owner, so its rights need a named entry, and with it a mask. BU is
  // gone from the text, which leaves group and other with nothing.
  ASSERT_TRUE(set_folder_dacl(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-22-1-65534)", true));
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,user:65534:rwx,group::---,mask::rwx,other::---");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,user:65534:rwx,group::---,mask::rwx,other::---");
  EXPECT_TRUE(nobody_can_create_in(dir));
  // A file created inside inherits the entry.
  auto file = dir / "by-nobody";
  // The search stops at rw, so both rw- and rwx match. The mode 0600 given to open limits the mask
  // of an inherited ACL, not its named entries.
  EXPECT_NE(acl_text(file, ACL_TYPE_ACCESS).find("user:65534:rw"), std::string::npos);

  // The entry for gid 65534 has no OICI, so it shows up in the access ACL and is absent from the
  // default one. FR for BU becomes r-x, as a folder needs x to be entered. The mask is the union
  // of r-x and rwx, so rwx.
  ASSERT_TRUE(set_folder_dacl(dir, "D:P(A;OICI;FA;;;SY)(A;;FA;;;S-1-22-2-65534)(A;OICI;FR;;;BU)", true));
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::r-x,group:65534:rwx,mask::rwx,other::r-x");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,group::r-x,other::r-x");
}

TEST(FolderSecurity, InheritOnlyEntriesReachOnlyChildren) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto dir = tmp / "d";
  ASSERT_TRUE(create_folder_secured(dir, base_sddl));
  // IO keeps the entry off the folder itself: uid 65534 appears in the default ACL alone.
  ASSERT_TRUE(set_folder_dacl(dir, "D:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;S-1-22-1-65534)", true));
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,user:65534:rwx,group::---,mask::rwx,other::---");
  // Nothing inheritable: the default ACL goes.
  ASSERT_TRUE(set_folder_dacl(dir, "D:P(A;;FA;;;SY)", true));
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "");
}

TEST(FolderSecurity, UnprotectedTakesTheParentsDefaultEntries) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto parent = tmp / "p";
  ASSERT_TRUE(create_folder_secured(parent, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;S-1-22-1-65534)"));
  auto child = parent / "c";
  ASSERT_EQ(mkdir(child.c_str(), 0700), 0);
  // The text names SY alone. The r-x for uid 65534 expected next comes from the parent's default
  // ACL, and the mask equals that one named entry.
  ASSERT_TRUE(set_folder_dacl(child, "D:(A;;FA;;;SY)", false));
  EXPECT_EQ(acl_text(child, ACL_TYPE_ACCESS), "user::rwx,user:65534:r-x,group::---,mask::r-x,other::---");
  // The protected form drops what the parent passed on.
  ASSERT_TRUE(set_folder_dacl(child, "D:P(A;;FA;;;SY)", true));
  EXPECT_EQ(acl_text(child, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
}

TEST(FolderSecurity, RefusalsAndMissingParts) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto target = tmp / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  auto link = tmp / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // With a trailing slash, path lookup follows a link to a folder, so this form could slip past a
  // plain lstat check. Just the refusal is compared here; the bare form below also pins kind and
  // text.
  auto r = create_folder_secured(link.string() + "/", base_sddl);
  ASSERT_FALSE(r);
  r = create_folder_secured(link, base_sddl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::permission_denied);
  EXPECT_EQ(r.error().text(), link.string() + " is a link (junction / symbolic link)");
  // The refusal must come before any change: the link's target keeps its mode and gets no default
  // ACL.
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0755u);
  EXPECT_EQ(acl_text(target, ACL_TYPE_DEFAULT), "");

  r = set_folder_dacl(link, "D:P(A;;FA;;;SY)", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), link.string() + " is a link (junction / symbolic link)");

  // No owner: refused after the folder was made, as the text is read only then.
  auto no_owner = tmp / "no-owner";
  r = create_folder_secured(no_owner, "D:P(A;OICI;FA;;;SY)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SDDL needs an owner and a DACL");
  EXPECT_TRUE(std::filesystem::is_directory(no_owner));

  // An owner without a D: part is refused before the folder's ACL is touched; the list still
  // matches the 0755 from mkdir.
  r = set_folder_dacl(target, "O:BA", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::invalid_input);
  EXPECT_EQ(r.error().text(), "SDDL has no DACL");
  EXPECT_EQ(acl_text(target, ACL_TYPE_ACCESS), "user::rwx,group::r-x,other::r-x");

  // A C call would stop at the NUL and act on the folder x instead.
  std::string with_nul = (tmp / "x").string() + std::string(1, '\0') + "y";
  // All four calls run while the list is built, before the first result is checked.
  for (auto res : {create_folder_secured(with_nul, base_sddl), set_folder_dacl(with_nul, base_sddl, true),
                   create_folder_with_sddl(with_nul, base_sddl), restrict_folder_to_admins_and_self(with_nul)}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "text contains NUL");
  }
}

TEST(FolderSecurity, CreateWithSddlMakesExactlyOneFolder) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto dir = tmp / "one";
  // AC and S-1-15-2-2 must neither fail the call nor add named entries: the expected lists equal
  // those of base_sddl.
  constexpr const char* sddl =
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)(A;OICI;0x1200a9;;;S-1-15-2-2)";
  ASSERT_TRUE(create_folder_with_sddl(dir, sddl));
  EXPECT_EQ(stat_of(dir).st_uid, 0u);
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::r-x,other::r-x");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,group::r-x,other::r-x");

  // Unlike create_folder_secured, an existing folder is an error here, and a missing parent is not
  // made.
  auto again = create_folder_with_sddl(dir, sddl);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);
  auto deep = create_folder_with_sddl(tmp / "missing/child", sddl);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().is_not_found());
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(FolderSecurity, RestrictToAdminsAndSelf) {
  TempDir tmp;
  auto dir = tmp / "publish";
  // Starts wider than the result, so that the narrowing shows; the umask may already take some
  // bits away.
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_TRUE(restrict_folder_to_admins_and_self(dir));
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
  EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "user::rwx,group::---,other::---");
}

TEST(FolderSecurity, RestrictAsAnOrdinaryUser) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto dir = tmp / "mine";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  // Changing an ACL takes the folder's owner or a privileged process, so nobody must own the
  // folder before the call runs as nobody.
  ASSERT_EQ(chown(dir.c_str(), test::nobody_uid, test::nogroup_gid), 0);
  std::string path = dir.string();
  EXPECT_EQ(test::run_as_nobody([&] { return restrict_folder_to_admins_and_self(path) ? 0 : 1; }), 0);
  EXPECT_EQ(acl_text(dir, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
}

}  // namespace
}  // namespace kd::win
