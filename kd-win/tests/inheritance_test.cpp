// Inherited entries passed on to an existing tree: real files, links, FIFOs and ACLs, and as nobody.
#include "kd/win/inheritance.hpp"
#include "kd/win/security.hpp"
#include "kd/win/testing/private_mounts.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

namespace kd::win {
namespace {

namespace fs = std::filesystem;
using test::acl_text;
using test::TempDir;

// Root and the data folder's rights for nobody; nogroup may read.
constexpr const char* data_sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;S-1-22-1-65534)(A;OICI;FR;;;S-1-22-2-65534)";
constexpr const char* inherited_default =
    "user::rwx,user:65534:rwx,group::---,group:65534:r-x,mask::rwx,other::---";

void make_folder(const fs::path& p, mode_t mode) {
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
  fs::permissions(p, fs::perms(mode));
}

void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "{}";
  fs::permissions(p, fs::perms(mode));
}

// The access ACL read through an fd of the object itself.
std::string fd_acl_text(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  acl_t acl = acl_get_fd(fd);
  close(fd);
  if (!acl) return "error";
  char* t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = t ? t : "error";
  acl_free(t);
  acl_free(acl);
  return out;
}

TEST(Inheritance, ExistingTreeTakesTheEntriesAndLinksStayAlone) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path data = tmp / "data", outside = tmp / "outside";
  make_folder(data, 0755);
  make_folder(data / "logs", 0755);
  make_folder(data / "logs/deeper", 0700);
  make_file(data / "logs/manager.log", 0644);
  make_file(data / "projects.json", 0600);
  make_file(data / "run.sh", 0755);
  make_folder(outside, 0700);
  make_file(outside / "secret", 0600);
  ASSERT_EQ(symlink(outside.c_str(), (data / "to-outside").c_str()), 0);
  ASSERT_EQ(link((outside / "secret").c_str(), (data / "hard-link").c_str()), 0);
  ASSERT_EQ(mkfifo((data / "fifo").c_str(), 0644), 0);

  ASSERT_TRUE(set_folder_dacl(data, data_sddl, true));
  auto walked = pass_inherited_entries_on(data);
  ASSERT_TRUE(walked) << walked.error().text();

  // Folders: their own classes stay, the named entries come in, and they pass on what the top passes on.
  EXPECT_EQ(fd_acl_text(data / "logs"), "user::rwx,user:65534:rwx,group::r-x,group:65534:r-x,mask::rwx,other::r-x");
  EXPECT_EQ(acl_text(data / "logs", ACL_TYPE_DEFAULT), inherited_default);
  EXPECT_EQ(fd_acl_text(data / "logs/deeper"),
            "user::rwx,user:65534:rwx,group::---,group:65534:r-x,mask::rwx,other::---");
  EXPECT_EQ(acl_text(data / "logs/deeper", ACL_TYPE_DEFAULT), inherited_default);
  // Files: execute only where the owner may run the file.
  EXPECT_EQ(fd_acl_text(data / "logs/manager.log"),
            "user::rw-,user:65534:rw-,group::r--,group:65534:r--,mask::rw-,other::r--");
  EXPECT_EQ(fd_acl_text(data / "projects.json"),
            "user::rw-,user:65534:rw-,group::---,group:65534:r--,mask::rw-,other::---");
  EXPECT_EQ(fd_acl_text(data / "run.sh"), "user::rwx,user:65534:rwx,group::r-x,group:65534:r-x,mask::rwx,other::r-x");
  // Owners stay.
  struct stat st {};
  ASSERT_EQ(stat((data / "projects.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Not followed, not changed: the link's target, a file with a second link elsewhere, the FIFO.
  EXPECT_EQ(acl_text(outside, ACL_TYPE_ACCESS), "user::rwx,group::---,other::---");
  EXPECT_EQ(acl_text(outside, ACL_TYPE_DEFAULT), "");
  EXPECT_EQ(acl_text(outside / "secret", ACL_TYPE_ACCESS), "user::rw-,group::---,other::---");
  EXPECT_EQ(acl_text(data / "fifo", ACL_TYPE_ACCESS), "user::rw-,group::r--,other::r--");
  ASSERT_EQ(lstat((data / "to-outside").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The folder's user can now write what a root console left behind.
  std::string log = (data / "logs/manager.log").string();
  EXPECT_EQ(test::run_as_nobody([&] {
              int fd = open(log.c_str(), O_WRONLY | O_APPEND);
              return fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1;
            }),
            0);

  // Passing the same entries on again changes nothing.
  ASSERT_TRUE(pass_inherited_entries_on(data.string() + "/"));
  EXPECT_EQ(fd_acl_text(data / "projects.json"),
            "user::rw-,user:65534:rw-,group::---,group:65534:r--,mask::rw-,other::---");
  EXPECT_EQ(acl_text(data / "logs", ACL_TYPE_DEFAULT), inherited_default);
}

TEST(Inheritance, OwnEntriesKeepWhatTheyHadInEffect) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_folder(data, 0755);
  make_folder(data / "project", 0750);
  make_file(data / "project/state.json", 0640);
  // An entry of the file's own that the mask limited, and one for the folder's user that is replaced.
  test::set_acl(data / "project/state.json", "u::rw-,u:1234:rwx,u:65534:r--,g::rw-,m::r--,o::---");
  // The subfolder passes on something of its own already.
  test::set_acl(data / "project", "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);

  ASSERT_TRUE(set_folder_dacl(data, data_sddl, true));
  ASSERT_TRUE(pass_inherited_entries_on(data));
  EXPECT_EQ(fd_acl_text(data / "project/state.json"),
            "user::rw-,user:1234:r--,user:65534:rw-,group::r--,group:65534:r--,mask::rw-,other::---");
  EXPECT_EQ(acl_text(data / "project", ACL_TYPE_DEFAULT),
            "user::rwx,user:1234:r-x,user:65534:rwx,group::r-x,group:65534:r-x,mask::rwx,other::---");
}

TEST(Inheritance, NothingInheritableChangesNothing) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_folder(data, 0755);
  make_file(data / "file", 0600);
  ASSERT_TRUE(set_folder_dacl(data, "D:P(A;;FA;;;SY)(A;;FA;;;S-1-22-1-65534)", true));
  ASSERT_TRUE(pass_inherited_entries_on(data));
  EXPECT_EQ(fd_acl_text(data / "file"), "user::rw-,group::---,other::---");
}

TEST(Inheritance, AnotherFileSystemIsNotEntered) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_folder(data, 0755);
  make_folder(data / "mounted", 0755);
  ASSERT_TRUE(set_folder_dacl(data, data_sddl, true));
  std::string mounted = (data / "mounted").string();
  int code = test::run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (testing::make_mounts_private() != nullptr) return 2;
    if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0700") != 0) return 3;
    if (mkdir((mounted + "/inner").c_str(), 0700) != 0) return 4;
    if (!pass_inherited_entries_on(data)) return 5;
    if (acl_text(mounted, ACL_TYPE_ACCESS) != "user::rwx,group::---,other::---") return 6;
    if (acl_text(mounted + "/inner", ACL_TYPE_ACCESS) != "user::rwx,group::---,other::---") return 7;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST(Inheritance, FailuresNameThePath) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const fs::path data = tmp / "data";
  make_folder(data, 0755);
  make_folder(data / "a", 0755);
  make_folder(data / "a/b", 0755);
  make_folder(data / "a/b/c", 0755);
  ASSERT_EQ(symlink(data.c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(set_folder_dacl(data, data_sddl, true));

  struct Case {
    fs::path folder;
    int max_depth;
    std::string text;
  };
  const Case cases[] = {
      {data, 2, "Cannot set the access list of " + (data / "a/b/c").string() + " (more than 2 levels of folders)"},
      {tmp / "missing", 64,
       "Cannot set the access list of " + (tmp / "missing").string() + " (No such file or directory (os error 2))"},
      // A link to a folder is not followed, not even at the top.
      {tmp / "link", 64,
       "Cannot set the access list of " + (tmp / "link").string() + " (Not a directory (os error 20))"},
  };
  for (const auto& c : cases) {
    auto r = pass_inherited_entries_on(c.folder, c.max_depth);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // What lies above the limit was done before the walk stopped.
  EXPECT_EQ(acl_text(data / "a/b", ACL_TYPE_DEFAULT), inherited_default);
  EXPECT_EQ(acl_text(data / "a/b/c", ACL_TYPE_DEFAULT), "");
}

}  // namespace
}  // namespace kd::win
