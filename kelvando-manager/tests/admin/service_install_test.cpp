// install and uninstall through the real executable in a private mount namespace: the unit, the recorded
// tool calls in order, the folders' owners, modes and access lists, and every output line.
#include "admin_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kd::manager::admin {
namespace {

namespace fs = std::filesystem;
using testing::AdminSandbox;
using testing::CommandRun;

const fs::path unit_path = "/etc/systemd/system/kelvando-runtime.service";
// Links are resolved because the output and the unit are compared with this exact text. canonical
// throws during static initialisation if the executable is missing, so no test would run at all.
const std::string exe_path = fs::canonical(KD_MANAGER_EXE).string();
const fs::path event_marker = "/var/lib/kelvando/event-sources/Kelvando Runtime";
const std::vector<std::string> no_calls;

// The skip has to stand in the test body itself: from a helper function GTEST_SKIP would return to
// the test, which would carry on without its sandbox.
#define ENTER_SANDBOX(box) \
  AdminSandbox box;        \
  if (!box.entered()) GTEST_SKIP() << "needs root (mount namespace)"

// Returns the ExecStart line without its newlines, or an empty string if there is none. The
// newline in the search ties the key to the start of a line. In "[Service]\nExecStart=/x y\n" it
// is found at 9 and the next one at 24, so 24 - 9 - 1 = 14 characters are taken from position 10.
std::string exec_start_line(const std::string& unit_text) {
  auto at = unit_text.find("\nExecStart=");
  if (at == std::string::npos) return "";
  return unit_text.substr(at + 1, unit_text.find('\n', at + 1) - at - 1);
}

TEST(ServiceInstall, TakesOverAKeyMadeBeforeTheServiceGroup) {
  ENTER_SANDBOX(box);
  // db-init run first made the key while only root's group existed.
  fs::create_directories("/var/lib/kelvando");
  // One repeated letter, so a newly generated key would show up in the last check.
  manager::testing::write_file("/var/lib/kelvando/machine.key", std::string(32, 'k'));
  fs::permissions("/var/lib/kelvando/machine.key", fs::perms(0640));
  CommandRun run = box.run({"install", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(run.code, 0) << run.err;
  // The mode stays and the group moves from root to kelvando, which lets the service user read the
  // key.
  EXPECT_EQ(testing::owner_and_mode("/var/lib/kelvando/machine.key"), "root:kelvando 640");
  EXPECT_EQ(manager::testing::read_file("/var/lib/kelvando/machine.key"), std::string(32, 'k'));
}

// A first install that has to create the user and the group, then the same command again. The unit
// is loaded before the accounts are made, and the service is enabled and started last, once its
// folders are ready.
TEST(ServiceInstall, InstallsEverythingAndAgainRefuses) {
  ENTER_SANDBOX(box);
  CommandRun run = box.run({"install", "--operator", "nobody", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Installed service \"Kelvando Runtime Manager\" (" + exe_path +
                         ")\n"
                         "Created system user \"kelvando\"\n"
                         "Created local group \"kelvando-operators\"\n"
                         "\"nobody\" is a member of \"kelvando-operators\" (sign out and in again to use it)\n"
                         "Data folder: /var/lib/kelvando/runtime\n"
                         "Registered the \"Kelvando Runtime\" event log source\n"
                         "Service started\n");
  EXPECT_EQ(run.err, "");
  // Compared as a whole, so an extra, missing or reordered call fails. usermod needs -a: -G alone
  // would take nobody out of its other supplementary groups.
  EXPECT_EQ(box.calls(), (std::vector<std::string>{
                             "systemctl daemon-reload",
                             "useradd --system --no-create-home --home-dir /var/lib/kelvando --shell "
                             "/usr/sbin/nologin --user-group kelvando",
                             "groupadd kelvando-operators",
                             "usermod -aG kelvando-operators nobody",
                             "systemctl enable --now kelvando-runtime.service",
                         }));

  std::string unit = manager::testing::read_file(unit_path);
  // The default data folder is not written into the unit; --data-dir appears there when the option
  // is given.
  EXPECT_EQ(exec_start_line(unit), "ExecStart=" + exe_path + " service --runtime " + box.runtime_exe().string());
  EXPECT_NE(unit.find("\nUser=kelvando\n"), std::string::npos);
  EXPECT_EQ(testing::owner_and_mode(unit_path), "root:root 644");

  EXPECT_EQ(testing::owner_and_mode("/var/lib/kelvando"), "root:root 755");
  EXPECT_EQ(testing::acl_text("/var/lib/kelvando"),
            "user::rwx\ngroup::r-x\nother::r-x\ndefault:user::rwx\ndefault:group::r-x\ndefault:other::r-x\n\n");
  // The group digit of 770 is the access list's mask, not a right of root's group, whose own entry
  // is ---. kelvando gets in through its named entry, and the default entries hand the same access
  // to what is created inside later.
  EXPECT_EQ(testing::owner_and_mode("/var/lib/kelvando/runtime"), "root:root 770");
  EXPECT_EQ(testing::acl_text("/var/lib/kelvando/runtime"),
            "user::rwx\nuser:kelvando:rwx\ngroup::---\nmask::rwx\nother::---\n"
            "default:user::rwx\ndefault:user:kelvando:rwx\ndefault:group::---\ndefault:mask::rwx\n"
            "default:other::---\n\n");

  EXPECT_EQ(testing::owner_and_mode("/var/lib/kelvando/machine.key"), "root:kelvando 640");
  EXPECT_EQ(manager::testing::read_file(event_marker),
            "EventMessageFile=" + box.runtime_exe().string() + "\nTypesSupported=7\n");

  // A second install changes nothing.
  box.clear_calls();
  CommandRun again = box.run({"install", "--operator", "nobody", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: The service is already installed (run \"uninstall\" first)\n");
  EXPECT_EQ(box.calls(), no_calls);
  EXPECT_EQ(manager::testing::read_file(unit_path), unit);
}

TEST(ServiceInstall, UninstallStopsDisablesAndRemoves) {
  ENTER_SANDBOX(box);
  ASSERT_EQ(box.run({"install", "--runtime", box.runtime_exe().string()}).code, 0);
  box.clear_calls();
  CommandRun run = box.run({"uninstall"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Stopping the service (running projects stop first)...\n"
            "Removed service \"Kelvando Runtime Manager\" (project registry, logs and the "
            "\"kelvando-operators\" group are kept)\n");
  EXPECT_EQ(run.err, "");
  // The state is read first, and again after the stop request; that second answer already ends the
  // wait, so no third query follows. The closing daemon-reload makes systemd drop the removed
  // unit.
  EXPECT_EQ(box.calls(), (std::vector<std::string>{
                             "systemctl show --property=ActiveState --value kelvando-runtime.service",
                             "systemctl stop --no-block kelvando-runtime.service",
                             "systemctl show --property=ActiveState --value kelvando-runtime.service",
                             "systemctl disable kelvando-runtime.service",
                             "systemctl daemon-reload",
                         }));
  EXPECT_FALSE(fs::exists(unit_path));
  EXPECT_FALSE(fs::exists(event_marker));
  EXPECT_TRUE(fs::is_directory("/var/lib/kelvando/runtime"));  // the data stays

  // Nothing left to remove; a stopped service is not stopped again.
  box.clear_calls();
  CommandRun twice = box.run({"uninstall"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "error: The service is not installed\n");
  EXPECT_EQ(box.calls(), no_calls);
}

// Uninstall leaves the user, the group and the membership in place, so the second install prints
// no Created lines and runs no useradd, groupadd or usermod. The membership line is printed all
// the same.
TEST(ServiceInstall, ReinstallAfterUninstallFindsUserGroupAndMember) {
  ENTER_SANDBOX(box);
  const std::vector<std::string> install = {"install", "--operator", "nobody", "--runtime", box.runtime_exe().string()};
  ASSERT_EQ(box.run(install).code, 0);
  ASSERT_EQ(box.run({"uninstall"}).code, 0);
  box.clear_calls();
  CommandRun run = box.run(install);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Installed service \"Kelvando Runtime Manager\" (" + exe_path +
                         ")\n"
                         "\"nobody\" is a member of \"kelvando-operators\" (sign out and in again to use it)\n"
                         "Data folder: /var/lib/kelvando/runtime\n"
                         "Registered the \"Kelvando Runtime\" event log source\n"
                         "Service started\n");
  EXPECT_EQ(box.calls(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now kelvando-runtime.service"}));
}

TEST(ServiceInstall, ServiceUserJoinsAnExistingGroupOfItsName) {
  ENTER_SANDBOX(box);
  // The temporary stream closes at the end of this statement, so the group is in the file before
  // install runs.
  std::ofstream("/etc/group", std::ios::app) << "kelvando:x:995:\n";
  ASSERT_EQ(box.run({"install", "--runtime", box.runtime_exe().string()}).code, 0);
  // Call 0 is daemon-reload. useradd refuses --user-group when a group of that name exists, hence
  // --gid here.
  EXPECT_EQ(box.calls().at(1),
            "useradd --system --no-create-home --home-dir /var/lib/kelvando --shell /usr/sbin/nologin --gid "
            "kelvando kelvando");
}

TEST(ServiceInstall, DataFolderGivenIsSecuredAndCarriedByTheUnit) {
  ENTER_SANDBOX(box);
  // Relative to the working folder, which is the scratch folder.
  CommandRun run = box.run({"install", "--data-dir", "data", "--runtime", box.runtime_exe().string()});
  const fs::path data = box.scratch() / "data";
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("\nData folder: " + data.string() + "\n"), std::string::npos) << run.out;
  // The relative folder has become an absolute path: systemd doesn't start the service in the
  // installer's working folder, so a relative one would name a different place.
  EXPECT_EQ(
      exec_start_line(manager::testing::read_file(unit_path)),
      "ExecStart=" + exe_path + " service --data-dir " + data.string() + " --runtime " + box.runtime_exe().string());
  EXPECT_NE(testing::acl_text(data).find("\nuser:kelvando:rwx\n"), std::string::npos);
}

// Default entries apply to what is created after them, so files left by an earlier run by root
// would stay closed to the service user. Install therefore walks the existing tree and adds the
// entry to the files and folders already there.
TEST(ServiceInstall, WhatAConsoleRunLeftTakesTheServiceUsersEntry) {
  ENTER_SANDBOX(box);
  const fs::path data = "/var/lib/kelvando/runtime";
  const fs::path state = data / "3f2a9c1e-0000-4000-8000-000000000001";
  fs::create_directories(state / "logs");
  manager::testing::write_file(data / "projects.json", "[]");
  fs::permissions(data / "projects.json", fs::perms(0600));
  manager::testing::write_file(state / "logs/runtime.log", "");
  fs::permissions(state / "logs/runtime.log", fs::perms(0644));
  // A link inside the data folder is passed over without an error; the last check shows that /etc
  // did not get the entry.
  fs::create_directory_symlink("/etc", data / "etc-link");

  CommandRun run = box.run({"install", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(run.code, 0) << run.err;
  // The 0600 became 660 because the group digit shows the mask, which has to allow rw for
  // kelvando's named entry to take effect.
  EXPECT_EQ(testing::owner_and_mode(data / "projects.json"), "root:root 660");
  EXPECT_EQ(testing::acl_text(data / "projects.json"),
            "user::rw-\nuser:kelvando:rw-\ngroup::---\nmask::rw-\nother::---\n\n");
  EXPECT_NE(testing::acl_text(state / "logs/runtime.log").find("\nuser:kelvando:rw-\n"), std::string::npos);
  // Folders also get default entries, and x to enter them; the files get rw without x.
  EXPECT_NE(testing::acl_text(state / "logs").find("\ndefault:user:kelvando:rwx\n"), std::string::npos);
  EXPECT_EQ(testing::acl_text("/etc").find("kelvando"), std::string::npos);
}

TEST(ServiceInstall, ATreeTooDeepToSecureFailsInstall) {
  ENTER_SANDBOX(box);
  fs::path deep = "/var/lib/kelvando/runtime";
  // Level 65 is one past the limit, and the error names that deepest folder.
  for (int level = 0; level < 65; ++level) deep /= "d";
  fs::create_directories(deep);
  CommandRun run = box.run({"install", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "error: Cannot set the access list of " + deep.string() + " (more than 64 levels of folders)\n");
  // The Data folder line is printed after the tree is secured, so a failure there leaves it out.
  EXPECT_EQ(run.out.find("Data folder"), std::string::npos);
}

TEST(ServiceInstall, FailuresAndTheirTexts) {
  ENTER_SANDBOX(box);
  // No Runtime beside the program: nothing is done.
  CommandRun missing = box.run({"install"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  // Without --runtime the program is looked for in the manager's own folder, and this comes before
  // the first change to the system.
  EXPECT_EQ(missing.err,
            "error: " + (fs::path(exe_path).parent_path() / "kelvando-runtime").string() + " was not found\n");
  EXPECT_EQ(box.calls(), no_calls);
  EXPECT_FALSE(fs::exists(unit_path));

  // A data folder that is a link: refused after the service and the group were made.
  fs::create_symlink("/etc", box.scratch() / "link");
  CommandRun link =
      box.run({"install", "--data-dir", (box.scratch() / "link").string(), "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "error: " + (box.scratch() / "link").string() +
                          " is a link (junction / symbolic link); remove it and install again\n");
  EXPECT_TRUE(fs::exists(unit_path));
  // The failed run left its unit behind, and the next install would stop at "already installed".
  fs::remove(unit_path);
  // Also when written relative and with a trailing "/", which would make a check follow the link.
  CommandRun slash = box.run({"install", "--data-dir", "link/", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(slash.err, link.err);
  EXPECT_EQ(testing::acl_text("/etc").find("kelvando"), std::string::npos);
  fs::remove(unit_path);

  // The service does not start.
  box.fail_service_start();
  CommandRun start = box.run({"install", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.err, "error: The service was installed but did not start: IO error in systemctl call\n");
  // Only the end of the output is compared, since the lines before it depend on what the runs
  // above already created. It stops short of "Service started".
  EXPECT_EQ(start.out.substr(start.out.rfind("Data folder")),
            "Data folder: /var/lib/kelvando/runtime\n"
            "Registered the \"Kelvando Runtime\" event log source\n");
}

// A failed daemon-reload ends install before its first success line, but the unit file stays. That
// blocks another install and gives uninstall something to remove, so uninstall is the way back.
TEST(ServiceInstall, AFailedConfigurationLeavesTheUnitForUninstall) {
  ENTER_SANDBOX(box);
  box.fail_daemon_reload(true);
  CommandRun run = box.run({"install", "--runtime", box.runtime_exe().string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Cannot configure the service: IO error in systemctl call\n");
  EXPECT_TRUE(fs::exists(unit_path));
  EXPECT_EQ(box.run({"install", "--runtime", box.runtime_exe().string()}).err,
            "error: The service is already installed (run \"uninstall\" first)\n");

  // uninstall runs daemon-reload itself, so the call has to work again first.
  box.fail_daemon_reload(false);
  CommandRun uninstall = box.run({"uninstall"});
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(fs::exists(unit_path));
}

// Both commands refuse an ordinary user and leave the unit as they found it, absent for install
// and present for uninstall. The messages differ in what could not be opened: the service manager
// or the service.
TEST(ServiceInstall, NotAdministrator) {
  ENTER_SANDBOX(box);
  CommandRun install = box.run({"install", "--runtime", box.runtime_exe().string()}, /*as_nobody=*/true);
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, "error: Cannot open the service manager: access denied (run this command as administrator)\n");
  EXPECT_FALSE(fs::exists(unit_path));

  // Installed by root, so that uninstall has a unit it can be refused on.
  ASSERT_EQ(box.run({"install", "--runtime", box.runtime_exe().string()}).code, 0);
  box.clear_calls();
  CommandRun uninstall = box.run({"uninstall"}, /*as_nobody=*/true);
  EXPECT_EQ(uninstall.code, 1);
  EXPECT_EQ(uninstall.err, "error: Cannot open the service: access denied (run this command as administrator)\n");
  EXPECT_EQ(box.calls(), no_calls);
  EXPECT_TRUE(fs::exists(unit_path));
}

}  // namespace
}  // namespace kd::manager::admin
