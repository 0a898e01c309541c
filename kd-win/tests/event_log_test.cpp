// Event log entries (journald may be missing, as in CI), source markers, and console text.
#include "kd/win/console_text.hpp"
#include "kd/win/event_log.hpp"
#include "kd/win/testing/private_mounts.hpp"
#include "test_support.hpp"

#include "kd/atomic_file.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

namespace kd::win {
namespace {

using test::TempDir;

TEST(EventLog, ReportIsAValueEvenWithoutJournald) {
  auto info = report_event_log(event_source_name, false, 1001, "Backup of project \"A\" finished\nline two");
  auto warn = report_event_log(event_source_name, true, 2002, "Backup failed");
  if (!std::filesystem::exists("/run/systemd/journal/socket")) {
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "the system journal is not running (no /run/systemd/journal/socket)");
    EXPECT_FALSE(warn);
  } else {
    EXPECT_TRUE(info) << info.error().text();
    EXPECT_TRUE(warn);
  }
  auto nul = report_event_log(event_source_name, false, 1, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains NUL");
}

// In a private mount namespace, a datagram socket stands in for journald and receives the event.
TEST(EventLog, FieldsReachTheJournalSocket) {
  KD_REQUIRE_ROOT();
  int code = test::run_in_child([] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (testing::make_mounts_private() != nullptr) return 8;
    // A fresh tmpfs over /run/systemd, or over all of /run when there is none (nothing is made on the host).
    const char* over = std::filesystem::is_directory("/run/systemd") ? "/run/systemd" : "/run";
    if (mount("tmpfs", over, "tmpfs", 0, "mode=0755") != 0) return 9;
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    if (!report_event_log(event_source_name, true, 2002, "Backup failed")) return 3;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return 4;
    std::string got(buf, static_cast<std::size_t>(n));
    for (const char* field : {"MESSAGE=Backup failed\n", "PRIORITY=4\n", "SYSLOG_IDENTIFIER=Kelvando Runtime\n", "EVENT_ID=2002\n"})
      if (got.find(field) == std::string::npos) return 5;
    if (!report_event_log(event_source_name, false, 7, "done")) return 6;
    n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find("PRIORITY=6\n") == std::string::npos) return 7;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST(EventLog, SourceMarkers) {
  TempDir tmp;
  set_event_source_folder(tmp / "event-sources");
  auto marker = tmp / "event-sources" / std::string(event_source_name);

  auto never = unregister_event_source(event_source_name);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);

  ASSERT_TRUE(register_event_source(event_source_name, "/opt/kelvando/kelvando-runtime"));
  EXPECT_EQ(*read_whole_file(marker), "EventMessageFile=/opt/kelvando/kelvando-runtime\nTypesSupported=7\n");
  // Registering again overwrites the two values and keeps the rest.
  std::ofstream(marker, std::ios::app) << "CategoryCount=3\n";
  ASSERT_TRUE(register_event_source(event_source_name, "/usr/bin/kelvando-runtime"));
  EXPECT_EQ(*read_whole_file(marker), "EventMessageFile=/usr/bin/kelvando-runtime\nTypesSupported=7\nCategoryCount=3\n");

  auto removed = unregister_event_source(event_source_name);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(marker));

  for (std::string bad : std::vector<std::string>{"", "a\\b", "../etc", "..", std::string("a\0b", 3)}) {
    auto r = register_event_source(bad, "/x");
    ASSERT_FALSE(r) << bad;
    if (bad.find('\0') == std::string::npos) {
      EXPECT_EQ(r.error().text(), "invalid event source name");
    }
    EXPECT_FALSE(unregister_event_source(bad));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "event-sources"), {}), 0);
  EXPECT_FALSE(register_event_source("ok", "/x\nTypesSupported=0"));
  set_event_source_folder(std::string(default_event_source_folder));
}

TEST(ConsoleText, Decoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ok.\r\n", "Ok.\r\n"},
      {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
      {"caf\x82", "caf\xef\xbf\xbd"},  // a code page 850 byte: replaced
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_console_output(c.in), c.out);
}

}  // namespace
}  // namespace kd::win
