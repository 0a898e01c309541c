// The data folder made absolute and plain: each spelling of one folder gives one path, and a ".." leads
// where the kernel would take it, also behind a link.
#include "base/data_folder.hpp"

#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, EverySpellingOfAFolderGivesOnePlainAbsolutePath) {
  testing::TestDir dir;
  const fs::path base = dir.path;
  fs::create_directories(base / "real" / "inner");
  fs::create_directories(base / "work");
  fs::create_directory_symlink(base / "real" / "inner", base / "link");
  const fs::path own_folder = fs::current_path();
  fs::current_path(base / "work");

  struct Case {
    std::string typed;
    fs::path plain;
  };
  const std::vector<Case> cases = {
      {(base / "data").string(), base / "data"},
      {"data", base / "work" / "data"},
      {"./data/", base / "work" / "data"},
      {"data//x/./y//", base / "work" / "data" / "x" / "y"},
      {base.string() + "//data/./", base / "data"},
      {"../data", base / "data"},
      {"new/../data", base / "work" / "data"},  // a folder that does not exist: the step is lexical
      {"../link", base / "link"},               // a link that no ".." follows stays
      {"../link/../data", base / "real" / "data"},  // ".." leaves the link's target, as the kernel does
      {"/../..//", "/"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto plain = plain_data_folder(c.typed);
    ASSERT_TRUE(plain) << c.typed;
    EXPECT_EQ(plain->native(), c.plain.native()) << c.typed;
  }
  fs::current_path(own_folder);
}

}  // namespace
}  // namespace kd::manager
