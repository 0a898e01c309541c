// Restore leases, running-backup marks and the journal entries of backups: who may begin, who is refused, and
// what reaches the system journal.
#include "backups/backup_state.hpp"

#include "kd/log.hpp"
#include "kd/win/testing/private_mounts.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

namespace kd::manager {
namespace {

using control::ErrorCode;

// Checks the rules that keep a restore, a backup and a publish of one project apart, and the entry
// a backup writes to the system journal. A lease is held per project key and ended by its token or
// by the close of its connection; a backup run marks its key in a running set and looks at the
// leases and the apply set. Each side looks at the other's marks before it goes ahead, so the
// tests begin one and expect the other to be refused with a given code and text. The last test
// forks, because it replaces mounts.
LeaseToken token(std::string_view text) { return LeaseToken{control::SecretText(text)}; }

// The connection comes before the start time here, the reverse of their order in RestoreLease, so
// that most tests can leave the time out.
RestoreLease lease(std::string_view text, std::uint64_t connection, std::int64_t started_s = 1750000000) {
  return RestoreLease{token(text), started_s, connection, false};
}

// The ASSERT returns from this helper alone, before error() is called on a success; the calling
// test goes on. It takes results without a value, so the reportable_start checks compare messages
// themselves.
void expect_error(const Result<void, ControlError>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r) << message;
  EXPECT_EQ(r.error().code(), code) << message;
  EXPECT_EQ(r.error().message(), message);
}

TEST(LeaseToken, SixtyFourLowerCaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = new_lease_token();
    ASSERT_TRUE(t);
    std::string_view text = t->text.view();
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string_view::npos) << text;
    // Copies the text into the set, since the view points into a token that goes at the end of
    // this round.
    seen.emplace(text);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(RestoreLeases, OneLeasePerProjectEndedOnlyByItsToken) {
  RestoreLeases leases;
  ProjectKeySet running;
  const std::string good(64, 'a');
  ASSERT_TRUE(leases.begin("KDP_a", lease(good, 1), running));
  expect_error(leases.ensure_none("KDP_a"), ErrorCode::busy, "A restore of this project is running");
  EXPECT_TRUE(leases.ensure_none("KDP_b"));
  // The refused second lease must not replace the first, which is why the first token still ends
  // it below.
  expect_error(leases.begin("KDP_a", lease(std::string(64, 'b'), 1), running), ErrorCode::busy,
               "A restore of this project is already running");

  // Same length but other digits, one digit short, one too many, and empty: the whole token has to
  // match, not just its beginning.
  for (std::string wrong : {std::string(64, 'b'), std::string(63, 'a'), good + "a", std::string()}) {
    expect_error(leases.end("KDP_a", token(wrong)), ErrorCode::invalid, "No such restore");
  }
  // A project without a lease gives the same answer as a wrong token, so the reply does not tell
  // the two apart.
  expect_error(leases.end("KDP_b", token(good)), ErrorCode::invalid, "No such restore");
  ASSERT_TRUE(leases.end("KDP_a", token(good)));
  EXPECT_TRUE(leases.ensure_none("KDP_a"));
  expect_error(leases.end("KDP_a", token(good)), ErrorCode::invalid, "No such restore");
}

TEST(RestoreLeases, ReportedOnceWithTheRightToken) {
  RestoreLeases leases;
  ProjectKeySet running;
  const std::string good(64, 'c');
  constexpr std::string_view not_started = "No restore of this project was started through the Manager";
  EXPECT_EQ(leases.reportable_start("KDP_a", token(good)).error().message(), not_started);
  ASSERT_TRUE(leases.begin("KDP_a", lease(good, 1, 1750000001), running));
  EXPECT_EQ(leases.reportable_start("KDP_a", token(std::string(64, 'd'))).error().message(), not_started);
  // The result carries the lease's own start time; 1750000001 differs from the helper's default
  // 1750000000, so a mix-up would show.
  EXPECT_EQ(*leases.reportable_start("KDP_a", token(good)), 1750000001);
  leases.mark_reported("KDP_a");
  EXPECT_EQ(leases.reportable_start("KDP_a", token(good)).error().message(), "This restore was already reported");
  // Reporting does not end the lease: the project stays blocked until end or the close of the
  // connection.
  expect_error(leases.ensure_none("KDP_a"), ErrorCode::busy, "A restore of this project is running");
  leases.mark_reported("KDP_gone");  // a lease that ended meanwhile is no error
}

TEST(RestoreLeases, ClosedConnectionEndsOnlyItsOwnLeases) {
  RestoreLeases leases;
  ProjectKeySet running;
  ASSERT_TRUE(leases.begin("KDP_a", lease(std::string(64, '1'), 7), running));
  ASSERT_TRUE(leases.begin("KDP_b", lease(std::string(64, '2'), 8), running));
  ASSERT_TRUE(leases.begin("KDP_c", lease(std::string(64, '3'), 7), running));
  // Leases a and c were begun on connection 7 and go together; b belongs to connection 8 and
  // stays.
  leases.end_of_connection(7);
  EXPECT_TRUE(leases.ensure_none("KDP_a"));
  EXPECT_FALSE(leases.ensure_none("KDP_b"));
  EXPECT_TRUE(leases.ensure_none("KDP_c"));
}

TEST(BackupRuns, BackupAndRestoreOfOneProjectNeverBothBegin) {
  RestoreLeases leases;
  ProjectKeySet running, applying;
  ASSERT_TRUE(begin_backup_run(leases, running, applying, "KDP_a"));
  expect_error(begin_backup_run(leases, running, applying, "KDP_a"), ErrorCode::busy,
               "A backup of this project is already running");
  expect_error(leases.begin("KDP_a", lease(std::string(64, 'e'), 1), running), ErrorCode::busy,
               "A scheduled backup of this project is running; try again when it has finished");
  ASSERT_TRUE(begin_backup_run(leases, running, applying, "KDP_b")) << "other projects are not held up";
  end_backup_run(running, "KDP_a");
  ASSERT_TRUE(leases.begin("KDP_a", lease(std::string(64, 'e'), 1), running));
  expect_error(begin_backup_run(leases, running, applying, "KDP_a"), ErrorCode::busy, "A restore of this project is running");
  // A refused run must take its mark back, because a mark left behind would refuse every later
  // restore and backup of this project.
  EXPECT_FALSE(running.contains("KDP_a"));
}

TEST(BackupRuns, PublishApplyAndBackupNeverBothProceed) {
  RestoreLeases leases;
  ProjectKeySet running, applying;
  applying.insert("KDP_a");
  expect_error(begin_backup_run(leases, running, applying, "KDP_a"), ErrorCode::busy,
               "A new version is being published to this project; try again");
  EXPECT_FALSE(running.contains("KDP_a")) << "a refused run leaves no mark";
  applying.erase("KDP_a");

  // The apply joins its set, then looks at the running backups; the run marks itself, then looks at the
  // apply set. Raced many times, at most one of the two goes ahead each round.
  for (int round = 0; round < 1000; ++round) {
    // Releases both threads at about the same moment, so that their steps overlap in many of the
    // rounds.
    std::latch start(2);
    bool applied = false, backed_up = false;
    std::thread apply([&] {
      start.arrive_and_wait();
      // The order matters: if both sides looked first and marked afterwards, both could find
      // nothing and go ahead. With the mark first, whichever looks last sees the other.
      applying.insert("KDP_a");
      applied = !running.contains("KDP_a");
    });
    std::thread backup([&] {
      start.arrive_and_wait();
      backed_up = static_cast<bool>(begin_backup_run(leases, running, applying, "KDP_a"));
    });
    apply.join();
    backup.join();
    // Both being refused is allowed, when each sees the other's mark. The flags are read after the
    // joins, so no thread still writes them.
    ASSERT_FALSE(applied && backed_up) << "round " << round;
    applying.erase("KDP_a");
    // Clears the round even when the run was refused and left no mark to remove.
    end_backup_run(running, "KDP_a");
  }
}

// In a private mount namespace, first without journald (the warning in the log), then with a datagram socket
// standing in for it (the entry's fields).
TEST(BackupEvent, ReachesTheJournalOrTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Unsharing the mount namespace changes the process for good, so a child does it and the test
  // process keeps its own mounts.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code names the step that failed, from 2 to 7; 77 means that no namespace could be
    // made and the test is skipped.
    auto run = []() -> int {
      if (::unshare(CLONE_NEWNS) != 0) return 77;
      // Without this the tmpfs mounted next could spread to the host's namespace and hide its /run
      // there.
      if (win::testing::make_mounts_private() != nullptr) return 6;
      // An empty tmpfs hides a journal socket the machine may have. Mounting over /run/systemd
      // leaves the rest of /run visible; where that directory is absent, /run itself is covered
      // and the directory made below.
      const char* over = std::filesystem::is_directory("/run/systemd") ? "/run/systemd" : "/run";
      if (::mount("tmpfs", over, "tmpfs", 0, "mode=0755") != 0) return 7;
      std::string logged;
      kd::log::install([&](std::string_view line) { logged += line; });
      write_backup_event(true, "Scheduled backup of project \"Plant\" failed: disk full");
      if (logged.find("WARN Cannot write to the system journal (the system journal is not running (no "
                      "/run/systemd/journal/socket))") == std::string::npos)
        return 2;
      ::mkdir("/run/systemd", 0755);
      ::mkdir("/run/systemd/journal", 0755);
      // A datagram socket keeps message boundaries, so one recv returns one whole journal entry.
      int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
      struct Case {
        bool warning;
        // The syslog levels: 4 is a warning, 6 is informational.
        const char* priority;
      } cases[] = {{true, "PRIORITY=4\n"}, {false, "PRIORITY=6\n"}};
      for (const auto& c : cases) {
        write_backup_event(c.warning, "Project \"Plant\" was restored");
        char buf[4096];
        // A datagram on a local socket is queued once the send has returned, so there is nothing
        // to wait for; a missing entry fails at once and cannot hang the child.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return 4;
        std::string got(buf, static_cast<std::size_t>(n));
        for (const char* field : {"MESSAGE=Project \"Plant\" was restored\n", c.priority,
                                  "SYSLOG_IDENTIFIER=Kelvando Runtime\n", "EVENT_ID=1002\n"})
          if (got.find(field) == std::string::npos) return 5;
      }
      return 0;
    };
    ::_exit(run());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kd::manager
