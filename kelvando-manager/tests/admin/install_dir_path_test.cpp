// The checks of the --dir text that come before any folder is examined.
#include "admin/install_dir.hpp"

#include <gtest/gtest.h>

namespace kd::manager::admin {
namespace {

TEST(InstallDirPath, RefusesWhatIsNotAPlainAbsolutePath) {
  // Follows the text as given, so the empty path's message is just this suffix with its leading
  // space.
  const std::string not_local = " is not a folder on a local drive (for example /opt/kelvando)";
  const std::string bad_name = " is not a valid folder name (no trailing dot or space, no : < > \" | ? *)";
  struct Case {
    std::string dir, error;
  };
  // A leading double slash fails as not local, so /// doesn't get the root folder's message. The
  // literals with \x85 are split before b because the hex escape would take the b as a further
  // digit.
  const Case cases[] = {
      {"opt/kelvando", "opt/kelvando" + not_local},
      {"", not_local},
      {"//server/share/app", "//server/share/app" + not_local},
      {"/", "Choose a folder, not the root folder"},
      {"///", "///" + not_local},
      {"/opt/./app", "/opt/./app must not contain . or .."},
      {"/opt/../etc", "/opt/../etc must not contain . or .."},
      {"/opt/app.", "/opt/app." + bad_name},
      {"/opt/app /x", "/opt/app /x" + bad_name},
      {"/opt/a|b", "/opt/a|b" + bad_name},
      {"/opt/a:b", "/opt/a:b" + bad_name},
      {"/opt/a\tb", "/opt/a\tb" + bad_name},
      {"/opt/a\xc2\x85"
       "b",
       "/opt/a\xc2\x85"
       "b" +
           bad_name},
      {"/opt/a\xff", "/opt/a\xff" + bad_name},
      {"/opt/a\xef\xbf\xbd", "/opt/a\xef\xbf\xbd" + bad_name},
  };
  for (const auto& c : cases) {
    auto parsed = parse_install_dir(c.dir);
    // Stops here on an accepted path, since reading error() needs a failed result.
    ASSERT_FALSE(parsed) << c.dir;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// A double slash inside the path and a trailing one are dropped, while a leading double slash is
// refused. The ancestors leave out the root and the folder itself: /opt has none, /opt/New/App has
// /opt and /opt/New.
TEST(InstallDirPath, FolderAndAncestorsTopFirst) {
  struct Case {
    std::string dir, folder;
    std::vector<std::string> ancestors;
  };
  const Case cases[] = {
      {"/opt", "/opt", {}},
      {"/opt/New/App", "/opt/New/App", {"/opt", "/opt/New"}},
      {"/opt//New/App/", "/opt/New/App", {"/opt", "/opt/New"}},
      {"/opt/Kelvando Runtime/b\xc3\xa9ta", "/opt/Kelvando Runtime/b\xc3\xa9ta", {"/opt", "/opt/Kelvando Runtime"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_install_dir(c.dir);
    ASSERT_TRUE(parsed) << c.dir << ": " << parsed.error().text();
    EXPECT_EQ(parsed->folder, c.folder);
    std::vector<std::string> ancestors;
    // Compared as text, because path comparison would treat /opt//New and /opt/New as equal.
    for (const auto& a : parsed->ancestors) ancestors.push_back(a.string());
    EXPECT_EQ(ancestors, c.ancestors) << c.dir;
  }
}

}  // namespace
}  // namespace kd::manager::admin
