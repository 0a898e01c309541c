// The last good copy: what it copies and leaves out, its limits, the check that it holds the build that
// ran, last-good.json and its readers, a folder swapped for a link while it is copied, the recovery of an
// interrupted swap and copies killed at any moment.
#include "versions/folder_build.hpp"
#include "versions/last_good.hpp"
#include "versions/last_good_copy.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace kd::manager {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// A small project folder is built in a temporary directory, snapshot_last_good copies it through
// the fixture, and the tests then compare the files under the state folder with what the readers
// return. The hash passed to the snapshot, the bytes of plant.kdp and the kdpSha256 in
// pages/build.json have to agree, or the snapshot is refused; several tests break that agreement
// on purpose. Replacing a copy goes through last-good.tmp and last-good.old, so the tests also
// look for what is left of those two names.
struct Fixture {
  // Declared first because folder and state are initialised from it, and members are initialised
  // in the order of their declaration.
  TestDir dir;
  fs::path folder = dir / "plant";
  fs::path state = dir / "state";
  std::string hash;

  Fixture() {
    fs::create_directories(folder / "pages" / "www");
    set_build("version 1");
    write_file(folder / "pages" / "www" / "index.html", "<html>");
    fs::create_directories(folder / "images");
    write_file(folder / "images" / "logo.png", "png");
    fs::create_directories(folder / "other");  // not an asset folder
    write_file(folder / "other" / "x", "x");
  }
  // Changes the project file, the expected hash and build.json together, so the next snapshot sees
  // one consistent build. A test that wants a refusal edits one of them afterwards.
  void set_build(const std::string& bytes) {
    write_file(folder / "plant.kdp", bytes);
    hash = sha256_hex(bytes);
    write_file(folder / "pages" / "build.json", R"({"kdpSha256":")" + hash + R"(","builtAt":"2025-06-01"})");
  }
  // The time is fixed at 1000 so that last-good.json can be compared as exact text. An empty seq
  // means the copy is saved without a record number.
  Result<LastGoodInfo, ErrorText> snapshot(std::optional<std::uint64_t> seq = 4, const SnapshotLimits& limits = {}) {
    return snapshot_last_good(folder, "plant", hash, seq, state, 1000, limits);
  }
  fs::path copy() const { return state / "last-good" / "plant"; }
};

TEST(LastGood, CopiesTheBuildThatRan) {
  Fixture f;
  auto info = f.snapshot();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->sha256, f.hash);
  EXPECT_EQ(info->built_at, "2025-06-01");
  EXPECT_EQ(info->taken_ms, 1000);
  EXPECT_EQ(read_file(f.copy() / "plant.kdp"), "version 1");
  EXPECT_EQ(read_file(f.copy() / "pages" / "www" / "index.html"), "<html>");
  EXPECT_EQ(read_file(f.copy() / "images" / "logo.png"), "png");
  EXPECT_FALSE(fs::exists(f.copy() / "other"));
  // An asset folder that the project does not have is not created empty in the copy.
  EXPECT_FALSE(fs::exists(f.copy() / "videos"));
  EXPECT_FALSE(fs::exists(f.state / "last-good.tmp"));
  // The whole text is compared, so the key order, the two-space indent and the absence of a final
  // newline are part of the format.
  EXPECT_EQ(read_file(f.state / "last-good" / "last-good.json"),
            "{\n  \"sha256\": \"" + f.hash +
                "\",\n  \"builtAt\": \"2025-06-01\",\n  \"takenMs\": 1000,\n  \"name\": \"plant\",\n  \"seq\": 4\n}");
  EXPECT_EQ(ProjectStateDir(f.state).last_good_project("plant"), f.copy());
  EXPECT_EQ(last_good_run_folder(f.state), f.copy());
  EXPECT_EQ(last_good_run_folder(f.dir / "no-state"), std::nullopt);

  auto loaded = load_last_good_info(f.state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info, *info);
  EXPECT_EQ(loaded->name, "plant");
  // This reader returns the seq alone, here the fixture's default of 4.
  EXPECT_EQ(read_last_good_record(f.state), 4u);

  // A new build replaces the copy whole.
  f.set_build("version 2");
  // Saved without a seq, so the 4 of the first copy must not survive in the new last-good.json.
  ASSERT_TRUE(f.snapshot(std::nullopt));
  EXPECT_EQ(read_file(f.copy() / "plant.kdp"), "version 2");
  EXPECT_FALSE(fs::exists(f.state / "last-good.old"));
  EXPECT_EQ(read_last_good_record(f.state), std::nullopt);
}

// Unsuitable entries among the assets are skipped and the snapshot still succeeds. The project
// file is treated differently: there a link or a second name refuses the whole copy, as the
// refusal cases show.
TEST(LastGood, LinksHardLinksAndDevicesAreLeftOut) {
  Fixture f;
  TestDir outside;
  write_file(outside / "secret", "secret");
  fs::create_directories(outside / "dir");
  write_file(outside / "dir" / "inner", "inner");
  fs::create_symlink(outside / "secret", f.folder / "pages" / "link");
  fs::create_directory_symlink(outside / "dir", f.folder / "pages" / "dirlink");
  fs::create_directory_symlink(outside / "dir", f.folder / "videos");  // an asset folder that is a link
  // Both names now share one inode with a link count of 2, which is how a regular file can be
  // recognised as having another name. The two temporary directories must be on one file system,
  // or this call throws.
  fs::create_hard_link(outside / "secret", f.folder / "images" / "hard");
  // An ordinary open of a FIFO for reading waits for a writer, so a copy that opened it that way
  // would hang here.
  ASSERT_EQ(::mkfifo((f.folder / "pages" / "fifo").c_str(), 0600), 0);

  auto info = f.snapshot();
  ASSERT_TRUE(info) << info.error().text();
  // symlink_status looks at the entry itself. A plain exists would follow a copied link and report
  // a dangling one as absent.
  for (const char* gone : {"pages/link", "pages/dirlink", "videos", "images/hard", "pages/fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.copy() / gone))) << gone;
  EXPECT_TRUE(fs::exists(f.copy() / "images" / "logo.png"));
}

// Every case starts from a valid copy, makes one change and expects the exact error text, with the
// earlier copy still in place.
TEST(LastGood, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    std::string error;
  } cases[] = {
      {"bad name", [](Fixture&) {}, "invalid project name or version"},
      {"project file with a second name",
       [](Fixture& f) { fs::create_hard_link(f.folder / "plant.kdp", f.dir / "again.kdp"); },
       "cannot read the project file (the file has other names (hard link))"},
      {"project file a link",
       [](Fixture& f) {
         // The bytes reached through the link are unchanged, so the refusal can only come from the
         // type of the file.
         fs::rename(f.folder / "plant.kdp", f.dir / "real.kdp");
         fs::create_symlink(f.dir / "real.kdp", f.folder / "plant.kdp");
       },
       "cannot read the project file (not a regular file (link or device))"},
      {"build.json for another build",
       [](Fixture& f) {
         // A well-formed hash of some other build, so it is the mismatch that is refused and not
         // the format.
         write_file(f.folder / "pages" / "build.json", R"({"kdpSha256":")" + std::string(64, 'e') + R"("})");
       },
       "the project folder changed while the backup was taken"},
      {"no build.json", [](Fixture& f) { fs::remove(f.folder / "pages" / "build.json"); },
       "the project folder changed while the backup was taken"},
      {"missing folder", [](Fixture& f) { fs::remove_all(f.folder); },
       "cannot read the project folder (No such file or directory (os error 2))"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.snapshot());  // a previous copy
    const std::string before = read_file(f.state / "last-good" / "last-good.json");
    c.change(f);
    // The fixture always passes "plant" as the name, so the case with a slash in the name calls
    // the function directly.
    auto r = std::string(c.what) == "bad name" ? snapshot_last_good(f.folder, "a/b", f.hash, 1, f.state, 1)
                                                : f.snapshot();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_EQ(read_file(f.state / "last-good" / "last-good.json"), before) << c.what << ": the previous copy stays";
    EXPECT_FALSE(fs::exists(f.state / "last-good.tmp")) << c.what;
  }
}

TEST(LastGood, FileAndByteLimits) {
  Fixture f;
  // Five asset files: build.json, index.html, logo.png and two more; with the project file six files.
  write_file(f.folder / "images" / "b", "bb");
  write_file(f.folder / "images" / "c", "cc");
  SnapshotLimits limits;
  // The limit is inclusive and counts the project file: five assets and plant.kdp make six, so 6
  // passes and 5 fails.
  limits.max_files = 6;
  EXPECT_TRUE(f.snapshot(1, limits));
  limits.max_files = 5;
  auto too_many = f.snapshot(1, limits);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "the project is too large for a backup");

  // Puts the file limit back to its default, so that only the byte limit can refuse the next
  // snapshots.
  limits = {};
  // The sum is 6 for index.html, 3 for logo.png, 2 each for b and c, and 39 + 64 for build.json
  // with its hash: 116 bytes. The 9 bytes of plant.kdp are not counted. 116 passes and 115 fails.
  limits.max_asset_bytes = 6 + 3 + 2 + 2 + std::string(R"({"kdpSha256":"","builtAt":"2025-06-01"})").size() + 64;
  EXPECT_TRUE(f.snapshot(1, limits));
  limits.max_asset_bytes -= 1;
  auto too_big = f.snapshot(1, limits);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "the project is too large for a backup");
}

TEST(LastGood, AFolderSwappedForALinkWhileCopiedIsNeverFollowed) {
  Fixture f;
  TestDir outside;
  write_file(outside / "secret", "secret");
  fs::create_directories(f.folder / "pages" / "www" / "sub");
  write_file(f.folder / "pages" / "www" / "sub" / "page.html", "page");
  // After the first file is copied, www/sub becomes a link to a folder outside the project.
  SnapshotLimits limits;
  bool swapped = false;
  limits.after_file = [&](const fs::path&) {
    // The hook runs again after later files, and the flag keeps the swap to a single time.
    if (swapped) return;
    swapped = true;
    fs::remove_all(f.folder / "pages" / "www" / "sub");
    fs::create_directory_symlink(outside.path, f.folder / "pages" / "www" / "sub");
  };
  auto r = f.snapshot(1, limits);
  ASSERT_TRUE(swapped);
  // Either outcome is accepted: a copy without the outside file, or an error that names the
  // swapped folder.
  if (r) {
    EXPECT_FALSE(fs::exists(f.copy() / "pages" / "www" / "sub" / "secret"));
  } else {
    EXPECT_NE(r.error().text().find("sub"), std::string::npos) << r.error().text();
  }
  // With an error code, a state folder that does not exist gives an empty walk instead of an
  // exception. The walk also covers leftovers of a failed copy.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(f.state, ec); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_NE(it->path().filename(), "secret") << it->path();
}

// The two readers differ in strictness. load_last_good_info needs a valid hash, a time and a name
// whose folder exists, while read_last_good_record still returns the seq when the hash or the name
// is bad.
TEST(LastGood, MetaIsReadStrictly) {
  Fixture f;
  ASSERT_TRUE(f.snapshot());
  const fs::path meta = f.state / "last-good" / "last-good.json";
  const std::string good = read_file(meta);
  struct Case {
    const char* what;
    std::string text;
    bool loads;
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {"as written", good, true, 4},
      {"seq absent", R"({"sha256":")" + f.hash + R"(","takenMs":1,"name":"plant"})", true, std::nullopt},
      {"extra key", R"({"sha256":")" + f.hash + R"(","takenMs":1,"name":"plant","x":1})", false, std::nullopt},
      {"no takenMs", R"({"sha256":")" + f.hash + R"(","name":"plant"})", false, std::nullopt},
      {"upper-case hash", R"({"sha256":")" + std::string(64, 'A') + R"(","takenMs":1,"name":"plant","seq":2})", false,
       2},
      {"name of no copied folder", R"({"sha256":")" + f.hash + R"(","takenMs":1,"name":"other","seq":3})", false, 3},
      {"bad name", R"({"sha256":")" + f.hash + R"(","takenMs":1,"name":"..","seq":3})", false, 3},
  };
  for (const auto& c : cases) {
    write_file(meta, c.text);
    EXPECT_EQ(load_last_good_info(f.state).has_value(), c.loads) << c.what;
    EXPECT_EQ(read_last_good_record(f.state), c.seq) << c.what;
  }
  EXPECT_TRUE(is_valid_project_name(std::string(255, 'n')));
  EXPECT_FALSE(is_valid_project_name(std::string(256, 'n')));
  // The last entry is a single 0xFF byte, which is not valid UTF-8.
  for (const char* bad : {"", ".", "..", "a:b", "a\\b", "\xff"}) EXPECT_FALSE(is_valid_project_name(bad)) << bad;
}

TEST(LastGood, AnInterruptedSwapIsRecovered) {
  Fixture f;
  ASSERT_TRUE(f.snapshot());
  // Killed between the two renames: last-good moved aside, the new copy not yet in place.
  fs::rename(f.state / "last-good", f.state / "last-good.old");
  // Loading is not a pure read: it moves last-good.old back into place before it reads, which the
  // two checks on the folders below confirm.
  auto loaded = load_last_good_info(f.state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info.sha256, f.hash);
  EXPECT_TRUE(fs::exists(f.copy() / "plant.kdp"));
  EXPECT_FALSE(fs::exists(f.state / "last-good.old"));

  // A new copy after such an interruption keeps the old one until its own swap is done.
  fs::rename(f.state / "last-good", f.state / "last-good.old");
  // Without a kdpSha256 the new snapshot is refused, so the old copy is the only one that can be
  // loaded afterwards.
  write_file(f.folder / "pages" / "build.json", "{}");
  EXPECT_FALSE(f.snapshot());
  EXPECT_TRUE(load_last_good_info(f.state));
}

// A copy killed with SIGKILL at any moment leaves the previous copy or the new one, never none.
TEST(LastGood, KilledAtAnyMomentLeavesACopy) {
  Fixture f;
  // A hundred extra files, f0 to f99, make one copy take longer, so the kills can land in
  // different stages of it.
  for (int i = 0; i < 100; ++i)
    write_file(f.folder / "images" / std::to_string(i).insert(0, 1, 'f'), std::string(2000, 'i'));
  ASSERT_TRUE(f.snapshot());
  std::mt19937 random(42);
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit: the child ends only by the signal, so it never returns into the test
      // runner or runs the fixture's destructor.
      for (;;) (void)snapshot_last_good(f.folder, "plant", f.hash, 1, f.state, 2000);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(random));
    ::kill(child, SIGKILL);
    // The child is waited for before anything is read, so no copy is still running when the state
    // folder is examined.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = load_last_good_info(f.state);
    ASSERT_TRUE(loaded) << "round " << round;
    // Read after the load, which may first have to move the old copy back. Both copies come from
    // the same build, so the text is the same whichever one survived.
    EXPECT_EQ(read_file(f.copy() / "plant.kdp"), "version 1");
  }
}

}  // namespace
}  // namespace kd::manager
