// The backup folder check against real folders, links and files in a private temporary tree.
#include "backups/backup_folder_check.hpp"

#include "test_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

// Runs the folder check, the path comparison and the same-name check over tables of cases, with
// the expected texts and paths spelled out. Each test first builds its own Tree on disk, which
// also works out the refused folders that go into check_backup_folder. The last argument of that
// call asks for a trial write into the folder. The check runs inside the test process, so the
// tests can foresee the trial file's name from the process id and look for it afterwards.
constexpr std::string_view full_path_text =
    "The backup folder must be a local folder with a full path (for example /srv/backups); network paths are not "
    "supported";

// `folder` is quoted as the caller typed it, `refused` as its resolved path: for
// <root>/alias/Plant/sub the text gives the alias spelling first and then <root>/projects/Plant.
std::string refused_text(const std::string& folder, const std::string& refused) {
  return "Backups cannot be saved in \"" + folder + "\": it is or contains \"" + refused +
         "\" (a project, Kelvando Runtime or system folder); choose a separate folder";
}

std::string write_test_name() { return ".kelvando-write-test-" + std::to_string(::getpid()); }

// <tmp>/projects/Plant (a project), <tmp>/data (the data folder), <tmp>/backups (free), and links and a file.
struct Tree {
  TestDir dir;
  // Resolved, because accepted folders come back as final paths and are compared as strings; a
  // temporary directory reached through a link would fail those cases. `dir` has to be declared
  // above, since members are initialised in declaration order.
  std::string root = fs::canonical(dir.path).string();
  std::string plant = root + "/projects/Plant";
  std::string data = root + "/data";
  std::string backups = root + "/backups";
  std::vector<std::string> refused;
  Tree() {
    fs::create_directories(plant + "/sub");
    fs::create_directories(data + "/KDP_a");
    fs::create_directories(backups + "/deep");
    // Begins with the project's own path, so a plain string prefix test would wrongly take it for
    // a folder inside the project.
    fs::create_directories(root + "/projects/Plant-backups");
    fs::create_directory_symlink(backups, root + "/backups-link");
    fs::create_directory_symlink(root + "/projects", root + "/alias");
    testing::write_file(root + "/file", "x");
    refused = backup_refused_folders({plant}, data);
  }
};

TEST(BackupFolderCheck, RefusalsAndTheirTexts) {
  Tree t;
  // The length 6 given to std::string keeps the zero byte and the x after it; without it the text
  // would end as "/srv", a plain full path. The slash after backups-link matters too: the system
  // follows a link written that way, yet the refusal is still expected.
  struct Case {
    std::string folder;
    std::string message;
  } cases[] = {
      {"", std::string(full_path_text)},
      {"  \t ", std::string(full_path_text)},
      {"backups", std::string(full_path_text)},
      {"./backups", std::string(full_path_text)},
      {"//srv/x", std::string(full_path_text)},
      {"\\\\server\\share", std::string(full_path_text)},
      {std::string("/srv\0x", 6), std::string(full_path_text)},
      {t.root + "/missing", "The folder \"" + t.root + "/missing\" does not exist"},
      {t.root + "/backups-link", "\"" + t.root + "/backups-link\" is a link or not a folder"},
      {t.root + "/backups-link/", "\"" + t.root + "/backups-link/\" is a link or not a folder"},
      {t.root + "/file", "\"" + t.root + "/file\" is a link or not a folder"},
      {"/", refused_text("/", t.plant)},
      {t.plant, refused_text(t.plant, t.plant)},
      {t.plant + "/sub", refused_text(t.plant + "/sub", t.plant)},
      {t.root + "/projects", refused_text(t.root + "/projects", t.plant)},
      {t.root + "/projects/../projects/Plant/", refused_text(t.root + "/projects/../projects/Plant/", t.plant)},
      {t.root + "/alias/Plant/sub", refused_text(t.root + "/alias/Plant/sub", t.plant)},  // seen through the link
      {t.data, refused_text(t.data, t.data)},
      {t.data + "/KDP_a", refused_text(t.data + "/KDP_a", t.data)},
      {"/usr/share", refused_text("/usr/share", "/usr")},
      {"/etc", refused_text("/etc", "/etc")},
      {"/var", refused_text("/var", "/var/lib/kelvando")},
  };
  for (const auto& c : cases) {
    auto r = check_backup_folder(c.folder, t.refused, true);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().code(), control::ErrorCode::invalid) << c.folder;
    // The error code is the same for all these refusals, so the text alone tells which rule
    // applied. For "/" several refused folders would fit, and the project is the one expected in
    // the text.
    EXPECT_EQ(r.error().message(), c.message) << c.folder;
  }
  EXPECT_FALSE(fs::exists(t.plant + "/" + write_test_name())) << "a refusal leaves nothing behind";
}

TEST(BackupFolderCheck, AcceptedFoldersGiveTheirFinalPath) {
  Tree t;
  struct Case {
    std::string folder;
    std::string stored;
  } cases[] = {
      {t.backups, t.backups},
      {" \t" + t.backups + "\xc2\xa0\xe3\x80\x80 ", t.backups},  // ASCII and Unicode white space around it
      {t.backups + "/", t.backups},
      {t.root + "//backups/./deep/", t.backups + "/deep"},
      {t.root + "/backups-link/deep", t.backups + "/deep"},  // a link on the way, not at the end
      {t.root + "/projects/Plant-backups", t.root + "/projects/Plant-backups"},  // beside, with a longer name
  };
  for (const auto& c : cases) {
    auto r = check_backup_folder(c.folder, t.refused, true);
    ASSERT_TRUE(r) << c.folder << ": " << r.error().message();
    // The result is the cleaned final path: <root>//backups/./deep/ comes back as
    // <root>/backups/deep.
    EXPECT_EQ(*r, c.stored) << c.folder;
    EXPECT_FALSE(fs::exists(c.stored + "/" + write_test_name())) << "the write-test file is removed again";
  }
}

TEST(BackupFolderCheck, WriteTestCreatesANewFileOnlyWhenAsked) {
  Tree t;
  // Takes the name that the trial write wants to create. The write must then fail rather than open
  // and truncate the file, which the unchanged content below shows.
  testing::write_file(t.backups + "/" + write_test_name(), "left over");
  auto tested = check_backup_folder(t.backups, t.refused, true);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message(),
            "The Kelvando Runtime service cannot write to \"" + t.backups +
                "\" (entity already exists); grant it access (kelvando-ctl and the Manager window do this when you "
                "set the schedule)");
  EXPECT_EQ(testing::read_file(t.backups + "/" + write_test_name()), "left over") << "an existing file is never touched";

  auto checked_only = check_backup_folder(t.backups, t.refused, false);
  ASSERT_TRUE(checked_only) << checked_only.error().message();
  EXPECT_EQ(*checked_only, t.backups);
}

TEST(BackupFolderCheck, InsideComparesFinalPathsByteForByte) {
  Tree t;
  // `inside` says whether a lies in b, and a folder counts as inside itself. The order matters:
  // deep is in backups, but backups is not in deep.
  struct Case {
    std::string a, b;
    bool inside;
  } cases[] = {
      {t.backups, t.backups + "/", true},
      {t.backups + "/deep", t.backups, true},
      {t.backups, t.backups + "/deep", false},
      {t.root + "/backups-link/deep", t.backups, true},
      {t.root + "/projects/Plant-backups", t.plant, false},
      {t.root + "/Backups", t.backups, false},  // letter case counts here
      {t.backups, "/", true},
      {t.backups, "", false},  // an empty refused entry never matches
      {t.root + "/missing/x", t.root + "/missing", true},  // paths that do not resolve compare as written
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_inside(c.a, c.b), c.inside) << c.a << " in " << c.b;
}

TEST(BackupFolderCheck, TwoProjectsOfOneNameKeepSeparateFolders) {
  Tree t;
  std::vector<ScheduledFolder> scheduled = {
      {"KDP_a", "Plant", t.backups},
      {"KDP_b", "Mill", t.backups + "/deep"},
  };
  // A refusal needs three things at once: another uuid, the same name, and the same folder once
  // links are resolved. A nested folder is not the same one: Mill saves in backups/deep, so a
  // second Mill may use backups.
  struct Case {
    std::string uuid, name, folder;
    bool refused;
  } cases[] = {
      {"KDP_c", "Plant", t.backups, true},
      {"KDP_c", "Plant", t.root + "/backups-link", true},  // the same folder by another spelling
      {"KDP_a", "Plant", t.backups, false},                // its own schedule set again
      {"KDP_c", "plant", t.backups, false},                // names compare byte for byte, as retention does
      {"KDP_c", "Plant", t.backups + "/deep", false},
      {"KDP_c", "Mill", t.backups, false},
  };
  for (const auto& c : cases) {
    auto r = check_folder_not_shared_by_name(c.uuid, c.name, c.folder, scheduled);
    EXPECT_EQ(!r, c.refused) << c.uuid << " " << c.name << " " << c.folder;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Another project named \"Plant\" already saves its backups in \"" + c.folder +
                                         "\"; choose a separate folder");
    }
  }
}

}  // namespace
}  // namespace kd::manager
