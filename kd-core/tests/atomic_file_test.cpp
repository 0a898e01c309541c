// Atomic replacement: the content is whole, no temporary file stays, concurrent writers never mix.
#include "kd/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kd {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and deletes it with its content. Each test declares it first, so it is
// destroyed after the locals declared later.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kd-core-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened reads as an empty string, so a missing target shows up as a content
// mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path / "projects.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  // The second write replaces an existing file and asks for another mode, so content and
  // permissions are both checked on the replacement.
  ASSERT_TRUE(write_file_atomically(target, "new content", 0640));
  EXPECT_EQ(slurp(target), "new content");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path)) {
    (void)e;
    ++entries;
  }
  // The one entry is the target itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
  TempDir dir;
  auto target = dir.path / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "kept"));
  // A folder in place of the target makes the rename fail.
  auto blocked = dir.path / "blocked";
  fs::create_directory(blocked);
  // The inner folder keeps the blocked one from being empty, so it can't simply be replaced.
  fs::create_directory(blocked / "x");
  auto r = write_file_atomically(blocked, "lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(target), "kept");
  // The failed write must also clean up after itself: no name in the folder may look like a
  // temporary file for "blocked".
  for (auto& e : fs::directory_iterator(dir.path)) EXPECT_FALSE(is_atomic_temp_name(e.path().filename().string(), "blocked"));
  // A missing folder is an OS error with its text.
  auto missing = write_file_atomically(dir.path / "no" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// What a crashed writer left: only regular files with the writer's exact names go, links and all else stay.
TEST(AtomicFile, StaleTemporaryFilesOfAnOwnedFileAreRemoved) {
  TempDir dir;
  auto target = dir.path / "projects.json";
  auto outside = dir.path / "outside.txt";
  std::ofstream(outside) << "kept";
  // The names that go end in 16 lowercase hex digits or in two numbers joined by a hyphen, like
  // 4242-7. The near misses are capitals, 15 digits, an empty suffix, a missing second number, a
  // further extension and another target's name.
  struct Entry {
    std::string name;
    char kind;  // 'f' file, 'l' link to the outside file, 'd' folder
    bool removed;
  } entries[] = {
      {"projects.json.tmp-0123456789abcdef", 'f', true},
      {"projects.json.tmp-4242-7", 'f', true},
      {"projects.json.tmp-00000000000000aa", 'l', false},
      {"projects.json.tmp-00000000000000bb", 'd', false},
      {"projects.json.tmp-0123456789ABCDEF", 'f', false},
      {"projects.json.tmp-0123456789abcde", 'f', false},
      {"projects.json.tmp-", 'f', false},
      {"projects.json.tmp-12-", 'f', false},
      {"projects.json.tmp-0123456789abcdef.x", 'f', false},
      {"other.json.tmp-0123456789abcdef", 'f', false},
      {"projects.json.bak", 'f', false},
  };
  // Removes each entry before making it again, because links and other survivors of the last round
  // are still there and create_symlink throws on an existing name.
  auto plant = [&] {
    for (const auto& e : entries) {
      fs::remove_all(dir.path / e.name);
      if (e.kind == 'f') std::ofstream(dir.path / e.name) << "left";
      if (e.kind == 'l') fs::create_symlink(outside, dir.path / e.name);
      if (e.kind == 'd') fs::create_directory(dir.path / e.name);
    }
  };
  // symlink_status looks at the link itself, so a link counts as present whatever it points to.
  // The outside file is read too, to show that nothing was changed through the link.
  auto check = [&](const char* when) {
    for (const auto& e : entries)
      EXPECT_EQ(fs::symlink_status(dir.path / e.name).type() == fs::file_type::not_found, e.removed) << when << ": " << e.name;
    EXPECT_EQ(slurp(outside), "kept") << when;
  };
  plant();
  auto removed = remove_stale_atomic_temps(target);
  ASSERT_TRUE(removed);
  // Just the two entries marked true, out of eleven.
  EXPECT_EQ(*removed, 2u);
  check("at start-up");
  plant();
  // The owned form clears the planted leftovers as part of the write, so the same table must hold
  // afterwards.
  ASSERT_TRUE(write_owned_file_atomically(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  check("before a write");
  // Plain atomic writes leave other writers' files alone.
  plant();
  ASSERT_TRUE(write_file_atomically(target, "newer"));
  EXPECT_TRUE(fs::exists(dir.path / "projects.json.tmp-0123456789abcdef"));
  // A folder that doesn't exist means nothing to remove: zero, not an error.
  EXPECT_EQ(*remove_stale_atomic_temps(dir.path / "missing" / "projects.json"), 0u);
}

TEST(AtomicFile, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  auto target = dir.path / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes 100000 copies of its own letter, 'a' to 'h', so a mix of two writers
      // would show as two letters in one file.
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_file_atomically(target, body));
    });
  }
  for (auto& th : threads) th.join();
  std::string final_text = slurp(target);
  // Asserted first, because the next line reads the first character.
  ASSERT_EQ(final_text.size(), 100000u);
  // npos means no character differs from the first: the file is wholly one writer's.
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
}

}  // namespace
}  // namespace kd
