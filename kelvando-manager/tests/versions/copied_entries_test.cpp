// A last good copy built in last-good.tmp and the check that the project folder still holds what it took:
// every change of the folder's asset folders or project file after the copy counts, changes elsewhere do
// not, and a file changed lately must also match its copy byte for byte.
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"
#include "versions/last_good_copy.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace kd::manager {
namespace {

using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// Checks when a copy built from a project folder still counts as matching it, and how a built copy
// is put in place or dropped. Each test starts from a small real project with asset folders, a
// project file and a folder that is not an asset folder. The first test builds a copy, makes one
// change and asks whether the folder still holds what was taken; the second follows a copy through
// last-good.tmp, last-good and last-good.old.
struct Project {
  TestDir dir;
  fs::path folder = dir / "plant";
  fs::path state = dir / "state";
  std::string hash;

  Project() {
    fs::create_directories(folder / "pages" / "www");
    write_file(folder / "plant.kdp", "version 1");
    hash = sha256_hex(std::string("version 1"));
    // Carries the hash of the plant.kdp written above, so build and project file agree until a
    // case rewrites one of them.
    write_file(folder / "pages" / "build.json", R"({"kdpSha256":")" + hash + R"(","builtAt":"2025-06-01"})");
    write_file(folder / "pages" / "www" / "index.html", "<html>");
    fs::create_directories(folder / "images" / "icons");
    write_file(folder / "images" / "logo.png", "png");
    write_file(folder / "images" / "icons" / "a.png", "icon a");
    fs::create_directories(folder / "other");  // not an asset folder
    write_file(folder / "other" / "x", "x");
  }
  // Where the build puts its copy before the swap; one case alters a file here instead of in the
  // project folder.
  fs::path copy() const { return state / "last-good.tmp" / "plant"; }
};

TEST(CopiedEntries, TheFolderStillHoldsTheCopyUntilWhatItTookChanges) {
  struct Case {
    std::string name;
    std::function<void(Project&)> change;
    // The answer expected from still_in after the change.
    bool still;
  };
  // The first three cases change nothing that was copied and expect true; the others expect false.
  // The rewrite from "png" to "gif" keeps the size at three bytes, so a comparison of sizes alone
  // would miss it.
  const std::vector<Case> cases = {
      {"nothing", [](Project&) {}, true},
      {"a file outside the asset folders", [](Project& p) { write_file(p.folder / "other" / "x", "y"); }, true},
      {"a file beside the project file", [](Project& p) { write_file(p.folder / "notes.txt", "n"); }, true},
      {"a file rewritten with other bytes of its size", [](Project& p) { write_file(p.folder / "images" / "logo.png", "gif"); },
       false},
      {"the project file rewritten", [](Project& p) { write_file(p.folder / "plant.kdp", "version 2"); }, false},
      {"a file added in a folder", [](Project& p) { write_file(p.folder / "images" / "icons" / "b.png", "b"); }, false},
      {"a file removed", [](Project& p) { fs::remove(p.folder / "images" / "icons" / "a.png"); }, false},
      {"an asset folder added", [](Project& p) {
         fs::create_directories(p.folder / "videos");
         write_file(p.folder / "videos" / "v.mp4", "v");
       }, false},
      {"a file swapped for a link to the same bytes", [](Project& p) {
         // The link's target lies outside the project folder and holds the same three bytes, so
         // reading through the link shows no difference; only the kind of entry does.
         write_file(p.dir / "logo.png", "png");
         fs::remove(p.folder / "images" / "logo.png");
         fs::create_symlink(p.dir / "logo.png", p.folder / "images" / "logo.png");
       }, false},
      {"a second name for a file", [](Project& p) { fs::create_hard_link(p.folder / "images" / "logo.png", p.dir / "logo"); },
       false},
      {"a folder swapped for a copy of itself", [](Project& p) {
         // Copies without recursion, which is enough because icons holds only files. After the
         // rename the names and bytes are as before, but the folder and its file are new ones on
         // disk.
         fs::copy(p.folder / "images" / "icons", p.folder / "images" / "icons2");
         fs::remove_all(p.folder / "images" / "icons");
         fs::rename(p.folder / "images" / "icons2", p.folder / "images" / "icons");
       }, false},
      // What the time stamps of a change in the copy's own clock tick would not tell: the bytes do.
      {"the copy unlike a file changed lately", [](Project& p) { write_file(p.copy() / "images" / "logo.png", "gif"); }, false},
      {"the folder gone", [](Project& p) { fs::remove_all(p.folder); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project for each case, since the changes are destructive and must not reach the next
    // one.
    Project p;
    auto built = build_last_good(p.folder, "plant", p.hash, 4, p.state, 1000);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_FALSE(fs::exists(p.state / "last-good")) << "nothing is in place before the swap";
    // Must come between the build and the check: the build records what it took, and still_in
    // compares the folder and the copy with that record.
    c.change(p);
    EXPECT_EQ(built->taken.still_in(p.folder, "plant", p.copy()), c.still);
  }
}

TEST(CopiedEntries, ABuiltCopyGoesInPlaceOrIsDropped) {
  Project p;
  auto built = build_last_good(p.folder, "plant", p.hash, 4, p.state, 1000);
  ASSERT_TRUE(built) << built.error().text();
  discard_built_last_good(p.state);
  EXPECT_FALSE(fs::exists(p.state / "last-good.tmp"));

  // Puts an older copy, number 3 taken at 500, in place first, so that the swap below has
  // something to replace.
  ASSERT_TRUE(snapshot_last_good(p.folder, "plant", p.hash, 3, p.state, 500));
  built = build_last_good(p.folder, "plant", p.hash, 4, p.state, 1000);
  ASSERT_TRUE(built) << built.error().text();
  auto placed = put_last_good_in_place(p.state, *built);
  ASSERT_TRUE(placed) << placed.error().text();
  // 1000 and 4 belong to the second build; 500 or 3 here would mean that the older copy was still
  // in place.
  EXPECT_EQ(placed->taken_ms, 1000);
  EXPECT_EQ(read_last_good_record(p.state), 4u);
  EXPECT_EQ(testing::read_file(p.state / "last-good" / "plant" / "images" / "icons" / "a.png"), "icon a");
  // The copy it replaced waits aside until it is removed; nothing reads it.
  EXPECT_TRUE(fs::exists(p.state / "last-good.old"));
  remove_replaced_last_good(p.state);
  EXPECT_FALSE(fs::exists(p.state / "last-good.old"));
  EXPECT_FALSE(fs::exists(p.state / "last-good.tmp"));
}

}  // namespace
}  // namespace kd::manager
