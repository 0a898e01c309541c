// install-dir-check and install-dir-prepare on real folders in a private mount namespace (tmpfs over /opt).
#include "admin/install_dir.hpp"

#include "admin_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace kd::manager::admin {
namespace {

namespace fs = std::filesystem;
using testing::AdminSandbox;
using testing::CommandRun;

// A macro because GTEST_SKIP returns from the function it stands in, and box has to live until the
// end of the test body.
#define ENTER_SANDBOX(box) \
  AdminSandbox box;        \
  if (!box.entered()) GTEST_SKIP() << "needs root (mount namespace)"

const std::string advice = "Choose a folder under /opt/kelvando or a new folder that setup creates";
// The default entries are what new files and folders inside inherit.
const std::string folder_acl =
    "user::rwx\ngroup::r-x\nother::r-x\ndefault:user::rwx\ndefault:group::r-x\ndefault:other::r-x\n\n";

// A failure is one line on standard output and exit code 1; success prints nothing.
void expect_result(const CommandRun& run, const std::string& message) {
  EXPECT_EQ(run.code, message.empty() ? 0 : 1) << message;
  EXPECT_EQ(run.out, message.empty() ? "" : message + "\n");
  // These commands report a failed check as their result, on standard output, so even then nothing
  // may reach standard error.
  EXPECT_EQ(run.err, "");
}

// Prepare makes the missing parent as well as the folder, both with the same owner, mode and
// access list. Each level is then opened to others in turn: the message says changed for the
// folder itself and renamed or changed for an ancestor, whose writers could swap the folder below
// it.
TEST(InstallDir, PrepareCreatesSecureFoldersAndCheckSeesChanges) {
  ENTER_SANDBOX(box);
  expect_result(box.run({"install-dir-check", "--dir", "/"}), "Choose a folder, not the root folder");

  // A check of missing folders passes and creates nothing.
  expect_result(box.run({"install-dir-check", "--dir", "/opt/New/App"}), "");
  EXPECT_FALSE(fs::exists("/opt/New"));

  expect_result(box.run({"install-dir-prepare", "--dir", "/opt/New/App"}), "");
  for (const char* folder : {"/opt/New", "/opt/New/App"}) {
    EXPECT_EQ(testing::owner_and_mode(folder), "root:root 755") << folder;
    EXPECT_EQ(testing::acl_text(folder), folder_acl) << folder;
  }
  expect_result(box.run({"install-dir-check", "--dir", "/opt/New/App"}), "");
  // Prepare over an existing folder only checks it.
  expect_result(box.run({"install-dir-prepare", "--dir", "/opt/New/App"}), "");

  fs::permissions("/opt/New/App", fs::perms::others_write, fs::perm_options::add);
  expect_result(box.run({"install-dir-check", "--dir", "/opt/New/App"}),
                "/opt/New/App can be changed by users who are not administrators. " + advice);
  // Taken back first, so that the next refusal can only come from the parent.
  fs::permissions("/opt/New/App", fs::perms::others_write, fs::perm_options::remove);
  fs::permissions("/opt/New", fs::perms::others_write, fs::perm_options::add);
  expect_result(box.run({"install-dir-check", "--dir", "/opt/New/App"}),
                "/opt/New can be renamed or changed by users who are not administrators. " + advice);
}

// A missing option gives exit code 2 and standard error, which sets it apart from a failed check
// with code 1 and standard output.
TEST(InstallDir, WithoutDirIsACommandLineError) {
  ENTER_SANDBOX(box);
  for (const char* command : {"install-dir-check", "install-dir-prepare"}) {
    CommandRun run = box.run({command});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: --dir is required\n");
  }
}

TEST(InstallDir, RefusesWhatOthersCanChangeLinksFilesAndMounts) {
  ENTER_SANDBOX(box);
  fs::create_directories("/opt/App/sub");
  manager::testing::write_file("/opt/App/sub/file", "x");
  manager::testing::write_file("/opt/file", "x");
  fs::create_symlink("/opt/App", "/opt/link");
  // The plain tree passes, so the refusals below come from what each case names or adds.
  expect_result(box.run({"install-dir-check", "--dir", "/opt/App"}), "");

  struct Case {
    const char* name;
    std::string dir, message;
  };
  const Case cases[] = {
      {"a file is not an install folder", "/opt/file", "/opt/file is not a folder"},
      {"a file above it", "/opt/file/App", "/opt/file is not a folder"},
      {"the folder is a link", "/opt/link",
       "/opt/link is a link (junction / symbolic link); remove it and install again"},
      {"a link above it", "/opt/link/sub",
       "/opt/link is a link (junction / symbolic link); remove it and install again"},
      {"a world-writable sticky folder above it", "/tmp/kelvando-app",
       "/tmp can be renamed or changed by users who are not administrators. " + advice},
      {"relative", "opt/App", "opt/App is not a folder on a local drive (for example /opt/kelvando)"},
  };
  // The cases only run checks, which leave the tree as it was, so their order doesn't matter.
  for (const auto& c : cases) expect_result(box.run({"install-dir-check", "--dir", c.dir}), c.message);

  // Inside the tree: a file someone else can write, a file someone else owns, a link, a mount.
  ASSERT_EQ(testing::output_of({"/usr/bin/setfacl", "-m", "u:nobody:w", "/opt/App/sub/file"}), "");
  expect_result(box.run({"install-dir-check", "--dir", "/opt/App"}),
                "/opt/App/sub/file can be changed by users who are not administrators. " + advice);
  // Drops the extra entry so that the next refusal rests on the owner alone. An owner can grant
  // itself write access, so a foreign owner counts as someone who can change the file.
  ASSERT_EQ(testing::output_of({"/usr/bin/setfacl", "-b", "/opt/App/sub/file"}), "");
  ASSERT_EQ(::chown("/opt/App/sub/file", 65534, 65534), 0);
  expect_result(box.run({"install-dir-check", "--dir", "/opt/App"}),
                "/opt/App/sub/file can be changed by users who are not administrators. " + advice);
  fs::remove("/opt/App/sub/file");
  fs::create_symlink("/etc", "/opt/App/sub/etc");
  // Prepare walks an existing tree too, and names the link itself rather than following it to
  // /etc.
  expect_result(box.run({"install-dir-prepare", "--dir", "/opt/App"}),
                "/opt/App/sub/etc is a link (junction / symbolic link); remove it and install again");
  fs::remove("/opt/App/sub/etc");
  // The mode keeps the mount's root closed to others; tmpfs defaults to 1777, which could be
  // refused as writable instead of as a mount.
  ASSERT_EQ(::mount("tmpfs", "/opt/App/sub", "tmpfs", 0, "mode=0755"), 0);
  expect_result(box.run({"install-dir-check", "--dir", "/opt/App"}),
                "/opt/App/sub is a mount point; unmount it and install again");
}

TEST(InstallDir, TreeItemLimitCountsTheRoot) {
  ENTER_SANDBOX(box);
  fs::create_directories("/opt/App/a");
  manager::testing::write_file("/opt/App/a/one", "1");
  // The items are /opt/App, a and a/one, so a limit of 3 is just enough and 2 is one short.
  EXPECT_TRUE(check_install_tree("/opt/App", 3));
  auto refused = check_install_tree("/opt/App", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "/opt/App contains too many files");
}

TEST(InstallDir, PrepareAsOrdinaryUserCannotCreate) {
  ENTER_SANDBOX(box);
  // The refusal carries the system's error text, and no partly made folder stays behind.
  expect_result(box.run({"install-dir-prepare", "--dir", "/opt/New"}, /*as_nobody=*/true),
                "cannot create /opt/New (Permission denied (os error 13))");
  EXPECT_FALSE(fs::exists("/opt/New"));
}

}  // namespace
}  // namespace kd::manager::admin
