// Retention in a real folder: which names are the project's archives, which go, which stay whatever keep says.
#include "backups/backup_retention.hpp"

#include "kd/unique_fd.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Checks which files count as the archives of Plant and which of them pruning removes. The fixture
// fixes the time zone and the clock value, since the dates in the names are read as local time and
// measured against `now`. The tests fill the folder with archive(), call prune() and compare the
// names left with an expected set. The strings that pruning returns are warnings, so an empty
// result means that it gave none.
constexpr std::string_view magic = "KDBACKUP";

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    folder = dir / "backups";
    fs::create_directories(folder);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // The content starts with the magic unless a test passes something else, which is how a file
  // with a fitting name is made that must not count as an archive.
  void archive(const std::string& name, std::string_view content = magic) {
    write_file(folder / name, std::string(content) + "rest of the archive");
  }
  std::vector<std::string> prune(std::uint32_t keep, std::string_view new_archive) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return prune_old_backups(fd.get(), folder.string(), "Plant", keep, new_archive, now);
  }

  testing::TestDir dir;
  fs::path folder;
  std::time_t now = 1766149200;  // 2025-12-19 14:00 in Berlin
};

TEST_F(Retention, NamesOfTheProjectsArchives) {
  struct Case {
    std::string_view name;
    bool matches;
  } cases[] = {
      {"Plant_20251219-020000.kdbak", true},
      {"Plant_20251220-135959.kdbak", true},    // within the 24 h ahead
      {"Plant_20251220-140001.kdbak", false},   // more than 24 h ahead
      {"plant_20251219-020000.kdbak", false},   // another letter case
      {"Plant_20251219-020000.KDBAK", false},
      {"Plant_20251219-020000.kdbak.partial", false},
      {"Plant_2025121-0200000.kdbak", false},
      {"Plant_20251319-020000.kdbak", false},   // month 13
      {"Plant_20250431-020000.kdbak", false},   // 31 April
      {"Plant_20251219-240000.kdbak", false},
      {"Plant_20251219-02000x.kdbak", false},
      {"Plant-Line_20251219-020000.kdbak", false},  // another project whose name starts alike
      {"Plant_Line_20251219-020000.kdbak", false},
  };
  for (const auto& c : cases) {
    // The limit is 24 hours after `now`, 2025-12-20 14:00:00 in Berlin: a name dated 13:59:59 that
    // day fits and one dated 14:00:01 does not.
    EXPECT_EQ(archive_name_matches(c.name, "Plant", now + archive_name_future_limit_s), c.matches) << c.name;
  }
}

TEST_F(Retention, KeepsTheNewestAndTheNewOneAndNothingThatIsNotAnArchiveOfTheProject) {
  for (const char* name : {"Plant_20201201-020000.kdbak", "Plant_20201202-020000.kdbak", "Plant_20201203-020000.kdbak",
                           "Plant_20201204-020000.kdbak", "Plant_20251219-135900.kdbak"})
    archive(name);
  // Never candidates: another project, another case, too far ahead, a partial file, wrong magic, a folder,
  // a link to an archive.
  archive("Other_20200101-020000.kdbak");
  archive("plant_20200101-020000.kdbak");
  archive("Plant_20270101-020000.kdbak");
  archive("Plant_20200101-020000.kdbak.partial");
  archive("Plant_20200102-020000.kdbak", "NOTMAGIC");
  fs::create_directory(folder / "Plant_20200103-020000.kdbak");
  // The target of this link is itself pruned below, which leaves the link dangling. names_in lists
  // the entries without following them, so the link is still found.
  fs::create_symlink(folder / "Plant_20201201-020000.kdbak", folder / "Plant_20200104-020000.kdbak");
  const std::set<std::string> never = {"Other_20200101-020000.kdbak", "plant_20200101-020000.kdbak",
                                       "Plant_20270101-020000.kdbak", "Plant_20200101-020000.kdbak.partial",
                                       "Plant_20200102-020000.kdbak", "Plant_20200103-020000.kdbak",
                                       "Plant_20200104-020000.kdbak"};

  // Five candidates and keep 2: the archives of 1 to 3 December 2020 go, 4 December and the new
  // one stay. Had the 2027 name counted, it would have taken a place and 4 December would be gone.
  EXPECT_TRUE(prune(2, "Plant_20251219-135900.kdbak").empty());
  std::set<std::string> expected = never;
  expected.insert({"Plant_20201204-020000.kdbak", "Plant_20251219-135900.kdbak"});
  EXPECT_EQ(names_in(folder), expected);

  // keep 1: only the new one among the candidates.
  EXPECT_TRUE(prune(1, "Plant_20251219-135900.kdbak").empty());
  expected.erase("Plant_20201204-020000.kdbak");
  EXPECT_EQ(names_in(folder), expected);
}

TEST_F(Retention, TheNewArchiveAmongTheOldestIsNeverDeletedAndDoesNotCount) {
  for (const char* name : {"Plant_20201201-020000.kdbak", "Plant_20201202-020000.kdbak", "Plant_20201203-020000.kdbak"})
    archive(name);
  // The new archive takes one of the two places although it is the oldest. The other place goes to
  // the newest of the rest, so 3 December stays and 2 December goes.
  EXPECT_TRUE(prune(2, "Plant_20201201-020000.kdbak").empty());
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"Plant_20201201-020000.kdbak", "Plant_20201203-020000.kdbak"}));
}

TEST_F(Retention, AFolderThatCannotBeListedGivesOneWarning) {
  archive("Plant_20201201-020000.kdbak");
  // The descriptor is what gets listed, and -1 cannot be, so the failure comes back as a warning
  // that quotes the path.
  EXPECT_EQ(prune_old_backups(-1, "/srv/backups", "Plant", 0, "x", now),
            (std::vector<std::string>{"Cannot list \"/srv/backups\""}));
  EXPECT_EQ(names_in(folder).size(), 1u);
}

}  // namespace
}  // namespace kd::manager
