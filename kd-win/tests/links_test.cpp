// Links, hard links, FIFOs and devices against the opening operations, on real files under /tmp.
#include "kd/win/links.hpp"
#include "kd/win/beneath.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace kd::win {
namespace {

using test::TempDir;

// Each test gets a fresh tree: dir holds a subfolder, a plain file, a FIFO and one file with two
// names, and beside dir stand links to a folder, to a file and to nothing. Tests may therefore
// change files without affecting one another.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the final path of the temporary folder, so that the comparisons see no link above it.
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
    base = real;
    std::filesystem::create_directories(base / "dir/sub");
    // The temporary stream closes at the end of the statement, so the 7 bytes are in the file
    // before a test reads them.
    std::ofstream(base / "dir/file") << "content";
    std::ofstream(base / "dir/twice") << "two names";
    // The second name raises the link count to 2, which is what the hard link cases depend on.
    ASSERT_EQ(link((base / "dir/twice").c_str(), (base / "dir/other-name").c_str()), 0);
    ASSERT_EQ(mkfifo((base / "dir/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((base / "dir").c_str(), (base / "dir-link").c_str()), 0);
    ASSERT_EQ(symlink((base / "dir/file").c_str(), (base / "file-link").c_str()), 0);
    ASSERT_EQ(symlink((base / "nowhere").c_str(), (base / "dangling").c_str()), 0);
  }
  TempDir tmp;
  std::filesystem::path base;
};

// A missing path is a successful answer of false, not an error. The case dir-link/ matters because
// lookup with a trailing slash would reach the folder behind the link.
TEST_F(LinksTest, IsLink) {
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"dir", false}, {"dir/file", false}, {"missing", false}, {"dir-link", true},
               {"dir-link/", true}, {"file-link", true}, {"dangling", true}};
  for (const auto& c : cases) {
    auto r = is_link(base / c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.link) << c.name;
  }
  auto under_file = is_link(base / "dir/file/x");  // ENOTDIR counts as "not found"
  ASSERT_TRUE(under_file);
  EXPECT_FALSE(*under_file);
}

// The error depends on where the link sits. As the last part, dir-link is itself not a folder;
// higher up, as in dir-link/sub, the folder opens but its final path differs from the one asked
// for. Doubled slashes and dot parts are no such difference.
TEST_F(LinksTest, OpenFolderChecked) {
  struct Case {
    std::string path;
    const char* error;  // null: opens
  } cases[] = {
      {(base / "dir/sub").string(), nullptr},
      {base.string() + "//dir/./sub/", nullptr},
      {(base / "dir-link").string(), "not a folder (link or file)"},
      {(base / "dir-link").string() + "/", "not a folder (link or file)"},
      {(base / "dir/file").string(), "not a folder (link or file)"},
      {(base / "dir-link/sub").string(), "the folder resolves to another location (a link in its path)"},
      {(base / "missing").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_folder_checked(c.path);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.path << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
}

TEST_F(LinksTest, FolderIdentity) {
  auto direct = open_folder_with_identity(base / "dir/sub");
  // A link higher in the path is accepted here, unlike in open_folder_checked, and final_path
  // tells where it led.
  auto through_link = open_folder_with_identity(base / "dir-link/sub");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(direct->identity, through_link->identity);
  EXPECT_EQ(through_link->final_path, (base / "dir/sub").string());
  // Device, then inode as exactly 16 lower-case hex digits (255 must read 00000000000000ff), then
  // optionally the birth time as 16 and 8 digits around a dot.
  EXPECT_TRUE(std::regex_match(direct->identity, std::regex("[0-9a-f]{8,}:[0-9a-f]{16}(:[0-9a-f]{16}\\.[0-9a-f]{8})?")))
      << direct->identity;
  EXPECT_NE(direct->identity, open_folder_with_identity(base / "dir")->identity);
  // The descriptor reaches into the folder.
  EXPECT_EQ(faccessat(direct->handle.get(), ".", F_OK, 0), 0);
  // A link as the last part is still refused.
  EXPECT_FALSE(open_folder_with_identity(base / "dir-link"));
}

TEST_F(LinksTest, AFolderMadeWhereADeletedOneStoodHasAnotherIdentity) {
  // Freed inodes are handed out again at once, so device and inode alone would repeat; the birth time
  // does not. Without a birth time from the file system the identity is device and inode alone.
  std::string before, after;
  for (std::string* identity : {&before, &after}) {
    std::filesystem::create_directory(base / "again");
    auto opened = open_folder_with_identity(base / "again");
    ASSERT_TRUE(opened);
    *identity = opened->identity;
    // An open descriptor keeps a deleted folder's inode in use. Without this reset the second
    // folder could not get the same inode, and the test would pass without trying the reuse.
    opened->handle.reset();
    std::filesystem::remove(base / "again");
  }
  // One colon separates device and inode; a second appears only with a birth time. Fewer than two
  // means there is nothing to tell the folders apart.
  if (std::count(before.begin(), before.end(), ':') < 2) GTEST_SKIP() << "no birth time on this file system";
  EXPECT_NE(before, after);
}

TEST_F(LinksTest, OpenRegularFiles) {
  constexpr const char* reading_refusal = "not a regular file (link or device)";
  constexpr const char* writing_refusal = "not a regular file (link or folder)";
  constexpr const char* elsewhere = "the file resolves to another location (a link in its path)";
  // Both opening calls run on every path. They differ on dir/twice: reading reports a hard-linked
  // file as a success of another kind, while open_single_link_file refuses it, since a write would
  // also change the file under its other name.
  struct Case {
    std::string path;
    const char* read_error;   // open_regular_file_checked; null: opened (or hard linked)
    const char* write_error;  // open_single_link_file; null: opened
  } cases[] = {
      {(base / "dir/file").string(), nullptr, nullptr},
      {(base / "dir/twice").string(), nullptr, "the file has other names (hard link)"},
      {(base / "dir/fifo").string(), reading_refusal, writing_refusal},
      {(base / "dir/sub").string(), reading_refusal, writing_refusal},
      {(base / "file-link").string(), reading_refusal, writing_refusal},
      {(base / "dangling").string(), reading_refusal, writing_refusal},
      {"/dev/null", reading_refusal, writing_refusal},
      {(base / "dir-link/file").string(), elsewhere, elsewhere},
      {(base / "missing").string(), "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_regular_file_checked(c.path);
    if (c.read_error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.read_error) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    }
    auto w = open_single_link_file(c.path);
    if (c.write_error) {
      ASSERT_FALSE(w) << c.path;
      EXPECT_EQ(w.error().text(), c.write_error) << c.path;
    } else {
      ASSERT_TRUE(w) << c.path << ": " << w.error().text();
    }
  }

  auto file = open_regular_file_checked(base / "dir/file");
  ASSERT_TRUE(file && file->opened());
  // The descriptor handed out must be in blocking mode.
  EXPECT_EQ(fcntl(file->file.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[16] = {};
  // The buffer is larger than the file, so 7 is the whole of "content" and not a cut-off read.
  EXPECT_EQ(read(file->file.get(), buf, sizeof buf), 7);
  auto twice = open_regular_file_checked(base / "dir/twice");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->kind, RegularFileOpen::Kind::hard_linked);
  // A hard-linked file is reported without a descriptor, so callers must look at the kind before
  // using file.
  EXPECT_FALSE(twice->file.valid());

  auto writable = open_single_link_file(base / "dir/file");
  ASSERT_TRUE(writable);
  EXPECT_EQ(write(writable->get(), "x", 1), 1);
  auto final = final_path_of_handle(writable->get());
  ASSERT_TRUE(final);
  EXPECT_EQ(final->path, (base / "dir/file").string());
  EXPECT_EQ(final->links, 1u);
}

// Works on the text alone: empty and dot parts go, so //a/./b//. becomes /a/b. Dot-dot parts stay,
// because removing them together with the part before would be wrong where that part is a link.
// Case counts.
TEST(PathCompare, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"//a/./b//.", "/a/b"}, {"/", "/"}, {"///", "/"},
               {"/A/b", "/A/b"}, {"/a/../b", "/a/../b"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_path_for_compare(c.in), c.out) << c.in;
  EXPECT_TRUE(paths_equal("/var/lib/", "/var//lib"));
  EXPECT_FALSE(paths_equal("/var/Lib", "/var/lib"));
  // A relative path is put below the current folder first.
  EXPECT_EQ(normalise_path_for_compare("rel/x"), std::filesystem::current_path().string() + "/rel/x");
}

TEST(DiskSpace, FreeSpaceAndLocalFileSystems) {
  auto free = free_disk_space("/tmp");
  ASSERT_TRUE(free);
  struct statvfs st;
  ASSERT_EQ(statvfs("/tmp", &st), 0);
  EXPECT_GT(*free, 0u);
  // The upper bound is the total size, blocks times fragment size: 1000 blocks of 4096 bytes allow
  // at most 4096000. The cast keeps the product in 64 bits.
  EXPECT_LE(*free, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  // A missing path is an error, not zero bytes free.
  EXPECT_FALSE(free_disk_space("/nonexistent-kd-path"));

  auto local = is_local_file_system("/tmp");
  ASSERT_TRUE(local);
  EXPECT_TRUE(*local);
  EXPECT_FALSE(is_local_file_system("/nonexistent-kd-path"));
}

}  // namespace
}  // namespace kd::win

namespace kd::win {
namespace {

// Each path is looked up from the descriptor of base, once as a file and once as a folder. A link
// at any place in it gives the same refusal as a wrong type, unlike the checked opens by full
// path, which report another location. For ../x, which leaves the root, the folder call passes the
// system's error 18 on, while the file call answers "not a regular file".
TEST_F(LinksTest, OpenBelowAFolderNeverThroughALink) {
  auto root = open_folder_checked(base);
  ASSERT_TRUE(root);
  constexpr const char* not_regular = "not a regular file (link or device)";
  constexpr const char* not_folder = "not a folder (link or file)";
  struct Case {
    std::string relative;
    const char* file_error;    // null: opened; "hard" for a hard-linked file
    const char* folder_error;  // null: opened
  } cases[] = {
      {"dir/file", nullptr, not_folder},
      {"dir/twice", "hard", not_folder},
      {"dir/fifo", not_regular, not_folder},
      {"dir/sub", not_regular, nullptr},
      {"file-link", not_regular, not_folder},
      {"dir-link/file", not_regular, not_folder},
      {"dir-link/sub", not_regular, not_folder},
      {"../x", not_regular, "Invalid cross-device link (os error 18)"},
      {"missing", "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto file = open_regular_file_below(root->get(), c.relative);
    // The null test must come first: a string_view must not be built from a null pointer.
    if (c.file_error == nullptr || std::string_view(c.file_error) == "hard") {
      ASSERT_TRUE(file) << file.error().text();
      EXPECT_EQ(file->kind, c.file_error ? RegularFileOpen::Kind::hard_linked : RegularFileOpen::Kind::opened);
      // The descriptor is valid only for a file that was really opened; the "hard" case succeeds
      // without one.
      EXPECT_EQ(file->file.valid(), c.file_error == nullptr);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().text(), c.file_error);
    }
    auto folder = open_folder_below(root->get(), c.relative);
    if (c.folder_error == nullptr) {
      EXPECT_TRUE(folder);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().text(), c.folder_error);
    }
  }
  auto dir = open_folder_below(root->get(), "dir");
  ASSERT_TRUE(dir);
  auto names = list_open_folder(dir->get());
  ASSERT_TRUE(names);
  // Directory order is not fixed, so the names are sorted before comparing. The expected list also
  // shows that the dot and dot-dot entries are left out.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"fifo", "file", "other-name", "sub", "twice"}));
}

}  // namespace
}  // namespace kd::win
