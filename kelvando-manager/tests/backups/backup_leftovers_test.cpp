// Unfinished archives in a real folder: which names are the project's own leftovers and go, one log line
// each, and what stays: other names, links, folders, FIFOs and a partial file that its writer still holds.
#include "backups/backup_leftovers.hpp"

#include "kd/unique_fd.hpp"
#include "log_capture.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Fills a real folder from a table of names and makers, runs remove_unfinished_archives once for
// the project Plant, and compares the returned names, the folder and the log with the table. An
// entry goes only if its name fits the project's pattern and it is a regular file that no writer
// holds locked. The second test passes a descriptor that cannot be listed and expects an empty
// result and a warning.
TEST(UnfinishedArchives, OnlyTheProjectsOwnUnheldRegularPartialFilesAreDeleted) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  testing::TestDir dir;
  const fs::path folder = dir / "backups";
  const fs::path outside = dir / "outside";
  fs::create_directories(folder);
  write_file(outside, "not in the backup folder");

  // Declared outside the table so that the descriptor, and the lock on it, outlive the maker that
  // sets them and still hold while the removal runs.
  UniqueFd writer;  // a run that is still writing its archive
  auto file = [](std::string content) { return [content](const fs::path& p) { write_file(p, content); }; };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool deleted;
  };
  const Case cases[] = {
      {"Plant_20240101-020000.kdbak.partial", file(""), true},  // cut short before its header reached the file
      {"Plant_20240102-020000.kdbak.partial", file("KDBACKUP and part of a body"), true},
      {"Plant_20991231-235959.kdbak.partial", file(""), true},  // dated ahead, still unfinished
      {"Plant_20240101-020000.kdbak", file("KDBACKUP a finished archive"), false},
      {"Other_20240101-020000.kdbak.partial", file(""), false},
      {"plant_20240101-020000.kdbak.partial", file(""), false},
      {"Plant_Line_20240101-020000.kdbak.partial", file(""), false},  // the project Plant_Line's
      {"XPlant_20240101-020000.kdbak.partial", file(""), false},
      {"Plant_2024010-1020000.kdbak.partial", file(""), false},
      {"Plant_20241301-020000.kdbak.partial", file(""), false},  // month 13
      {"Plant_20240101-020000.KDBAK.partial", file(""), false},
      {"Plant_20240101-020000.kdbak.partial.old", file(""), false},
      {"Plant_20240101-020000.kdbak.partialx", file(""), false},
      {"Plant_20240101-020000.kdbak.tmp", file(""), false},
      {"Plant_20240103-020000.kdbak.partial", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"Plant_20240104-020000.kdbak.partial", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {"Plant_20240105-020000.kdbak.partial", [&](const fs::path& p) { fs::create_symlink(dir / "gone", p); }, false},
      {"Plant_20240106-020000.kdbak.partial", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"Plant_20240107-020000.kdbak.partial",
       [&](const fs::path& p) {
         write_file(p, "KDBACKUP being written");
         writer = UniqueFd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         // A flock lock belongs to the open file and not to the process, so it also stands against
         // a separate open of the same file made within this very process.
         ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
       },
       false},
  };
  std::set<std::string> expected_deleted;
  for (const Case& c : cases) {
    c.make(folder / c.name);
    if (c.deleted) expected_deleted.insert(c.name);
  }

  testing::LogCapture log;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> deleted = remove_unfinished_archives(fd.get(), folder.string(), "Plant");
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), expected_deleted);
  const std::string lines = log.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself. A plain exists on the path would follow the link to
    // "gone" and report it as missing although it is still in the folder.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.deleted);
    // The line break at the end keeps a name from matching the start of a longer one: without it,
    // "Plant_20240101-020000.kdbak" would be found in the line for its ".partial" file and counted
    // once instead of not at all.
    const std::string line = "INFO Unfinished backup deleted file=" + c.name + "\n";
    std::size_t count = 0;
    for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++count;
    EXPECT_EQ(count, c.deleted ? 1u : 0u) << lines;
  }
  EXPECT_EQ(testing::read_file(outside), "not in the backup folder");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(UnfinishedArchives, AFolderThatCannotBeListedIsAWarningAlone) {
  testing::LogCapture log;
  EXPECT_TRUE(remove_unfinished_archives(-1, "/srv/backups", "Plant").empty());
  // The expected text stops at the opening bracket, so the reason that follows it is not compared.
  EXPECT_NE(log.get().find("WARN Cannot look for unfinished backups in \"/srv/backups\" ("), std::string::npos) << log.get();
}

}  // namespace
}  // namespace kd::manager
