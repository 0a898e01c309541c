// db-init, db-stop and db-uninstall run as root in a private mount and network namespace: the real
// PostgreSQL 15 server (with the TimescaleDB stand-in) under a stand-in systemctl, the real nft and useradd
// on a copy of /etc.
#include "database/cluster_files.hpp"
#include "database/postgres_tool.hpp"
#include "database_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

namespace kd::manager::database {
namespace {

using testing::DatabaseSandbox;
namespace fs = std::filesystem;

// Runs the database commands from first set-up to deletion and checks exit codes, output and what
// they leave in the system: files, owners, nft rules and systemctl calls. Each test first enters
// its own DatabaseSandbox through SANDBOX_OR_SKIP. That has to come before any file access,
// because the paths here are the absolute ones that the commands use. Within a test the steps
// build on each other, since a later run starts from the cluster, port or mounts that an earlier
// one left.
const fs::path database_dir = "/var/lib/kelvando/Database";
const fs::path data_dir = database_dir / "data";

// The JSON form is searched as text, so the checks depend on nft's spacing, such as a blank after
// the colon in "right": 5433.
std::string nft_ruleset() { return DatabaseSandbox::run_tool({"/usr/sbin/nft", "-j", "list", "ruleset"}); }

// Counts by moving one character past each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts the recorded calls that begin with this verb. The blank after the verb keeps "start" from
// matching a longer verb, and rfind at position 0 tests the beginning alone.
std::size_t calls_of(const DatabaseSandbox& box, const std::string& verb) {
  auto calls = box.calls();
  return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.rfind("systemctl " + verb + " ", 0) == 0;
  }));
}

// The text ends in ":group mode", for example ":kelvando-database 700", and the checks compare
// that end.
std::string owner_and_mode(const fs::path& path) { return admin::testing::owner_and_mode(path); }

// A macro and not a function, because GTEST_SKIP and ASSERT_FALSE return from the function they
// stand in: here they must leave the test body itself. The box is declared in the test's scope and
// so lives until the test ends.
#define SANDBOX_OR_SKIP(box)                                                   \
  DatabaseSandbox box;                                                         \
  if (!box.entered()) GTEST_SKIP() << "needs root (mount and network namespaces)"; \
  ASSERT_FALSE(box.tree().pg_dir.empty())

TEST(DatabaseCommandsTest, DbInitNeedsAPostgresFolder) {
  SANDBOX_OR_SKIP(box);
  auto missing = box.run({"db-init"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: db-init needs --pg-dir <PostgreSQL folder>\n");
  // A refusal for missing arguments comes before anything is created on disk.
  EXPECT_FALSE(fs::exists("/var/lib/kelvando"));
  // The scratch folder exists but holds no PostgreSQL, so this reaches the search for the programs
  // and not the check for the option.
  auto empty = box.run({"db-init", "--pg-dir", box.scratch().string()});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "error: PostgreSQL was not found in " + box.scratch().string() + "\n");
}

TEST(DatabaseCommandsTest, SetUpCheckStopAndRemove) {
  SANDBOX_OR_SKIP(box);
  std::string pg = box.tree().pg_dir.string();

  auto first = box.run({"db-init", "--pg-dir", pg});
  ASSERT_EQ(first.code, 0) << first.out << first.err << box.server_log();
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("Created the Kelvando Database cluster in /var/lib/kelvando/Database/data\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Installed service \"Kelvando Database\"\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Kelvando Database 15."), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(" is running on port 5433 (service \"Kelvando Database\"; open to the network)\n"),
            std::string::npos)
      << first.out;
  std::string rules = nft_ruleset();
  // The rule is found by its comment. The later runs repeat this count to show that db-init does
  // not add a second rule.
  EXPECT_EQ(count_of(rules, "\"comment\": \"Kelvando Database\""), 1u) << rules;
  EXPECT_NE(rules.find("\"right\": 5433"), std::string::npos) << rules;

  // The cluster's files and folders belong to the Database's user alone; nothing of the set-up is left.
  EXPECT_EQ(manager::testing::read_file(data_dir / "kelvando.conf").size(), 627u);
  EXPECT_EQ(manager::testing::read_file(data_dir / "pg_hba.conf"), std::string(pg_hba_conf_text()));
  std::string db_owner = owner_and_mode(database_dir);
  EXPECT_TRUE(db_owner.ends_with(":kelvando-database 700")) << db_owner;
  EXPECT_TRUE(owner_and_mode(data_dir / "pg_hba.conf").ends_with(":kelvando-database 600"));
  EXPECT_TRUE(owner_and_mode(data_dir / "kelvando.conf").ends_with(":kelvando-database 600"));
  // The working folder of the set-up must be gone once the cluster is in place.
  EXPECT_FALSE(fs::exists(database_dir / "init"));
  std::string unit_text = manager::testing::read_file("/etc/systemd/system/kelvando-database.service");
  // The newline at the end of each entry makes the whole value count, so "RestartSec=5" would not
  // pass for "RestartSec=50". In the last entry it proves that unix_socket_directories is empty,
  // which makes PostgreSQL listen on no Unix socket.
  for (const std::string& line : std::vector<std::string>{"Description=Kelvando Database\n", "Type=notify\n", "User=kelvando-database\n",
                           "KillSignal=SIGINT\n", "TimeoutStartSec=infinity\n", "Restart=on-failure\n",
                           "RestartSec=5\n", "StartLimitIntervalSec=0\n",
                           "ExecStart=" + pg + "/bin/postgres -D /var/lib/kelvando/Database/data -c "
                               "unix_socket_directories=\n"}) {
    EXPECT_NE(unit_text.find(line), std::string::npos) << line << unit_text;
  }
  EXPECT_EQ(calls_of(box, "enable"), 1u);

  // A second run changes nothing and stops nothing.
  box.clear_calls();
  auto second = box.run({"db-init", "--pg-dir", pg});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_TRUE(second.out.starts_with("Kelvando Database is already set up (/var/lib/kelvando/Database/data)\n"))
      << second.out;
  // A stop would cut the connections of a running Database, so a run that finds everything in
  // order must not cause one.
  EXPECT_EQ(calls_of(box, "stop"), 0u);
  EXPECT_EQ(count_of(nft_ruleset(), "\"comment\": \"Kelvando Database\""), 1u);

  // A changed pg_hba.conf is rewritten and the server restarted to read it.
  manager::testing::write_file(data_dir / "pg_hba.conf", std::string(pg_hba_conf_text()) + " ");
  // Cleared so that the counts below cover this run alone.
  box.clear_calls();
  auto third = box.run({"db-init", "--pg-dir", pg});
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_EQ(manager::testing::read_file(data_dir / "pg_hba.conf"), std::string(pg_hba_conf_text()));
  // The restart is seen as one stop and one start, not as a systemctl restart call.
  EXPECT_EQ(calls_of(box, "stop"), 1u);
  EXPECT_EQ(calls_of(box, "start"), 1u);

  // --port on the existing cluster moves it: the server, the rule and the report follow.
  auto moved = box.run({"db-init", "--pg-dir", pg, "--port", "5440"});
  ASSERT_EQ(moved.code, 0) << moved.out << moved.err << box.server_log();
  // The blank after the number keeps a longer number such as 54400 from matching.
  EXPECT_NE(moved.out.find(" is running on port 5440 "), std::string::npos) << moved.out;
  rules = nft_ruleset();
  // Still one rule, now with 5440: the rule for 5433 was replaced and not left beside the new one.
  EXPECT_EQ(count_of(rules, "\"comment\": \"Kelvando Database\""), 1u);
  EXPECT_NE(rules.find("\"right\": 5440"), std::string::npos) << rules;
  // Without --port the cluster keeps its port.
  auto kept = box.run({"db-init", "--pg-dir", pg});
  // The first run reported 5433, so 5440 without --port can only come from what the previous run
  // stored.
  EXPECT_NE(kept.out.find(" is running on port 5440 "), std::string::npos) << kept.out;

  // A link that the Database's user put in place of kelvando.conf is replaced, never written through.
  manager::testing::write_file(box.scratch() / "victim", "keep me");
  // The name must be free first, since create_symlink throws if it already exists.
  fs::remove(data_dir / "kelvando.conf");
  fs::create_symlink(box.scratch() / "victim", data_dir / "kelvando.conf");
  auto relinked = box.run({"db-init", "--pg-dir", pg});
  EXPECT_EQ(relinked.code, 0) << relinked.out << relinked.err;
  // db-init runs as root, so following the link would overwrite a file outside the data folder.
  EXPECT_EQ(manager::testing::read_file(box.scratch() / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(data_dir / "kelvando.conf"));

  // db-stop stops the unit; nobody may remove it.
  auto stopped = box.run({"db-stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // A successful stop is silent on both streams.
  EXPECT_EQ(stopped.out + stopped.err, "");
  EXPECT_EQ(box.unit_state(), "inactive");
  // The refusal must leave the service installed, because the uninstall as root below still
  // reports removing it.
  auto refused = box.run({"db-uninstall"}, /*as_nobody=*/true);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "error: Cannot open the kelvando-database service: access denied (run this command as administrator)\n");

  auto removed = box.run({"db-uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Removed service \"kelvando-database\"\nThe Kelvando Database data was kept (/var/lib/kelvando/Database)\n");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/kelvando-database.service"));
  // Searches for the bare name, not the comment key used above, so a rule that mentions it in any
  // other form would be noticed as well.
  EXPECT_EQ(count_of(nft_ruleset(), "Kelvando Database"), 0u);
  // PG_VERSION is written by initdb, so its presence shows that the cluster outlived the removal
  // of its service.
  EXPECT_TRUE(fs::exists(data_dir / "PG_VERSION"));
  // The service is already gone here, so the output has the deletion line alone. This also shows
  // that data kept by one uninstall can be deleted by a later one.
  auto deleted = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted the Kelvando Database data (/var/lib/kelvando/Database)\n");
  EXPECT_FALSE(fs::exists(database_dir));
}

}  // namespace
}  // namespace kd::manager::database

namespace kd::manager::database {
namespace {

// Two refusals at different depths: programs that cannot run stop db-init before it reports any
// progress, while a missing TimescaleDB is reported after the cluster has been made.
TEST(DatabaseCommandsTest, DbInitRefusals) {
  SANDBOX_OR_SKIP(box);
  // A PostgreSQL whose server cannot start for a missing shared library.
  fs::path broken = box.scratch() / "broken";
  fs::create_directories(broken / "bin");
  // Each program is replaced by a script that behaves like the dynamic loader when a library is
  // missing: a message on stderr and exit code 127. The expected error carries
  // missing_library_message in place of that raw text.
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    manager::testing::write_file(broken / "bin" / program,
                                 "#!/bin/sh\necho \"postgres: error while loading shared libraries: libicuuc.so.72\" >&2\n"
                                 "exit 127\n");
    // A newly written file is normally not executable, and the failure wanted here comes from
    // running the program, not from a denied start.
    fs::permissions(broken / "bin" / program, fs::perms(0755));
  }
  auto cannot_start = box.run({"db-init", "--pg-dir", broken.string()});
  EXPECT_EQ(cannot_start.code, 1);
  EXPECT_EQ(cannot_start.err, "error: PostgreSQL cannot start on this computer: postgres cannot start: " +
                                  std::string(missing_library_message) + "\n");
  EXPECT_EQ(cannot_start.out, "");

  // Without TimescaleDB the cluster is made, and kept for the next run, but nothing more.
  std::string error;
  // The false asks for a tree without TimescaleDB; an empty pg_dir means that it could not be
  // built, with the reason in error.
  auto plain = db::testing::make_postgres_tree(box.scratch() / "plain", false, error);
  ASSERT_FALSE(plain.pg_dir.empty()) << error;
  auto no_timescale = box.run({"db-init", "--pg-dir", plain.pg_dir.string()});
  EXPECT_EQ(no_timescale.code, 1);
  EXPECT_EQ(no_timescale.err, "error: TimescaleDB is missing (" + (plain.pg_dir / "lib" / "timescaledb.so").string() + ")\n");
  EXPECT_TRUE(fs::exists(data_dir / "PG_VERSION"));
  EXPECT_FALSE(fs::exists(database_dir / "init"));
  // The service is installed only after TimescaleDB has been found, so this failed run leaves no
  // unit behind.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/kelvando-database.service"));
}

TEST(DatabaseCommandsTest, NothingInstalled) {
  SANDBOX_OR_SKIP(box);
  auto stopped = box.run({"db-stop"});
  // With no service there is nothing to stop, which counts as success.
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out + stopped.err, "");
  auto removed = box.run({"db-uninstall", "--data-dir", box.scratch().string()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  // No "Removed service" line appears, since there was no service. The line about kept data is
  // printed even though no cluster was ever made.
  EXPECT_EQ(removed.out, "The Kelvando Database data was kept (/var/lib/kelvando/Database)\n");
  // Both files are put into the folder named by --data-dir, outside the Database folder, to show
  // that --delete-data clears them as well.
  manager::testing::write_file(box.scratch() / "database.json", "{}");
  manager::testing::write_file(box.scratch() / "database.secret", "x");
  auto deleted = box.run({"db-uninstall", "--delete-data", "--data-dir", box.scratch().string()});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  // A folder that is already absent counts as deleted, so the command can be repeated without an
  // error.
  EXPECT_EQ(deleted.out, "Deleted the Kelvando Database data (/var/lib/kelvando/Database)\n");
  EXPECT_FALSE(fs::exists(box.scratch() / "database.json"));
  EXPECT_FALSE(fs::exists(box.scratch() / "database.secret"));
}

TEST(DatabaseCommandsTest, DeleteDataRefusesALinkAndReportsWhatStays) {
  SANDBOX_OR_SKIP(box);
  fs::create_directories("/var/lib/kelvando");
  fs::create_directories(box.scratch() / "elsewhere");
  manager::testing::write_file(box.scratch() / "elsewhere" / "keep", "x");
  // The link stands exactly where the data folder belongs. A deletion that followed it would take
  // the file "keep" from the folder behind it.
  fs::create_directory_symlink(box.scratch() / "elsewhere", database_dir);
  auto linked = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err,
            "error: /var/lib/kelvando/Database is a link (junction / symbolic link); remove it and install again\n");
  EXPECT_TRUE(fs::exists(box.scratch() / "elsewhere" / "keep"));

  // A folder that cannot be deleted (a mount point inside it) is an error, not "Deleted".
  fs::remove(database_dir);
  // The remove above takes away the link itself and not its target, which frees the name for a
  // real folder.
  fs::create_directories(database_dir / "busy");
  // The kernel refuses to remove a folder that is a mount point, and that holds for root too.
  ASSERT_EQ(::mount("tmpfs", (database_dir / "busy").c_str(), "tmpfs", 0, "mode=0755"), 0);
  auto busy = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_TRUE(busy.err.starts_with("error: cannot delete /var/lib/kelvando/Database (")) << busy.err;
  EXPECT_EQ(busy.out, "");
  ::umount((database_dir / "busy").c_str());
}

// Data of another file system is never deleted: a tmpfs, a bind mount of a folder of the same file system
// and a file bound over a name stay as they are, with the folders above them; everything else goes.
TEST(DatabaseCommandsTest, DeleteDataLeavesMountPointsAlone) {
  SANDBOX_OR_SKIP(box);
  // An ordinary file in an ordinary folder, to show that the deletion goes on around the mount
  // points.
  fs::create_directories(data_dir / "base");
  manager::testing::write_file(data_dir / "base" / "1", "rows");
  fs::create_directories(database_dir / "busy");
  fs::create_directories(database_dir / "deep" / "bound");
  // "gone" lies beside "bound" in the same parent: the one must be deleted while the other keeps
  // "deep" in place.
  fs::create_directories(database_dir / "deep" / "gone");
  manager::testing::write_file(database_dir / "pinned", "");
  fs::create_directories("/var/lib/outside");
  manager::testing::write_file("/var/lib/outside/keep", "x");
  manager::testing::write_file("/var/lib/outside-file", "y");
  // One row for each mount call. A bind mount ignores the file system type, so nullptr is enough
  // there. It also keeps the device number of its source, so a mount from the same file system
  // cannot be told by comparing device numbers.
  struct Mount {
    const char* source;
    fs::path target;
    const char* type;
    unsigned long flags;
  } mounts[] = {
      {"tmpfs", database_dir / "busy", "tmpfs", 0},
      {"/var/lib/outside", database_dir / "deep" / "bound", nullptr, MS_BIND},
      {"/var/lib/outside-file", database_dir / "pinned", nullptr, MS_BIND},
  };
  for (const auto& m : mounts) ASSERT_EQ(::mount(m.source, m.target.c_str(), m.type, m.flags, "mode=0755"), 0) << m.target;
  // Written after the mount, so the file lies in the tmpfs and not in the folder hidden beneath
  // it.
  manager::testing::write_file(database_dir / "busy" / "inside", "z");

  auto run = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The mount points are named together in one message, separated by commas, and not one error for
  // each.
  EXPECT_EQ(run.err,
            "error: cannot delete /var/lib/kelvando/Database (/var/lib/kelvando/Database/busy, "
            "/var/lib/kelvando/Database/deep/bound, /var/lib/kelvando/Database/pinned are mount points; the file "
            "systems mounted there were left alone)\n");
  EXPECT_EQ(manager::testing::read_file(database_dir / "busy" / "inside"), "z");
  EXPECT_EQ(manager::testing::read_file("/var/lib/outside/keep"), "x");
  EXPECT_EQ(manager::testing::read_file("/var/lib/outside-file"), "y");
  // Exit code 1 does not mean that nothing happened: whatever was not held by a mount is already
  // deleted.
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_FALSE(fs::exists(database_dir / "deep" / "gone"));
  // Taken down in the reverse order of mounting. A result of 0 also proves that each mount was
  // still there after the run.
  for (auto it = std::rbegin(mounts); it != std::rend(mounts); ++it) EXPECT_EQ(::umount(it->target.c_str()), 0);

  // One mount point alone is named in the singular.
  ASSERT_EQ(::mount("tmpfs", (database_dir / "busy").c_str(), "tmpfs", 0, "mode=0755"), 0);
  // This run starts from what the last one left, with "busy" alone mounted again.
  auto one = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.err,
            "error: cannot delete /var/lib/kelvando/Database (/var/lib/kelvando/Database/busy is a mount point; the "
            "file system mounted there was left alone)\n");
  // Nothing is mounted below "deep" any more, so it goes this time although the run as a whole
  // fails again.
  EXPECT_FALSE(fs::exists(database_dir / "deep"));
  EXPECT_EQ(::umount((database_dir / "busy").c_str()), 0);
  // With the last mount gone, the same command finishes the deletion that the earlier runs began.
  auto rest = box.run({"db-uninstall", "--delete-data"});
  EXPECT_EQ(rest.code, 0) << rest.err;
  EXPECT_FALSE(fs::exists(database_dir));
}

TEST(DatabaseCommandsTest, AnotherAdministratorPasswordIsReported) {
  SANDBOX_OR_SKIP(box);
  std::string pg = box.tree().pg_dir.string();
  auto first = box.run({"db-init", "--pg-dir", pg});
  ASSERT_EQ(first.code, 0) << first.out << first.err << box.server_log();
  // A new machine key: the password the server holds is no longer the one db-init builds.
  fs::remove("/var/lib/kelvando/machine.key");
  // The cluster exists, so this run does not create one but has to log in to it, and the newly
  // built password does not match the one stored in the server.
  auto again = box.run({"db-init", "--pg-dir", pg});
  EXPECT_EQ(again.code, 1);
  // The login failure is reported with the way out, and db-init does not go on as if the set-up
  // had succeeded.
  EXPECT_EQ(again.err,
            "error: the Kelvando Database rejected the administrator login (the data folder was set up with another "
            "password: uninstall with --delete-data and install again)\n");
}

}  // namespace
}  // namespace kd::manager::database
