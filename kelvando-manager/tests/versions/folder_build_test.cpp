// Folder build reading: the bounded link-refusing read, the project file's hash and pages/build.json.
#include "versions/folder_build.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace kd::manager {
namespace {

using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// A project folder "plant" with its project file and, when given, pages/build.json.
struct ProjectFolder {
  // Declared before folder and file because their initialisers build on it and run in declaration
  // order.
  TestDir dir;
  fs::path folder = dir / "plant";
  fs::path file = folder / "plant.kdp";
  std::string hash;
  // Makes pages/ but no build.json, so a project has no build record until build_json() is called.
  // The hash is computed from the bytes in memory, which makes it an expected value that does not
  // depend on reading the file back.
  explicit ProjectFolder(const std::string& bytes = "project bytes") {
    fs::create_directories(folder / "pages");
    write_file(file, bytes);
    hash = sha256_hex(bytes);
  }
  void build_json(const std::string& text) const { write_file(folder / "pages" / "build.json", text); }
};

// ftruncate sets the length without writing data, so a file as large as the limit needs no buffer.
// A failed ASSERT returns from this helper alone; the calling test goes on.
void sized_file(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(FolderBuild, ReadRefusingLinks) {
  TestDir dir;
  write_file(dir / "a", "hello");
  // "hello" is five bytes: a limit of 5 is still enough, while 4 gives an error and not the first
  // four bytes.
  EXPECT_EQ(read_file_refusing_links(dir / "a", 5).value(), "hello");
  EXPECT_EQ(read_file_refusing_links(dir / "a", 4).error().text(), "too large");

  // The second name raises the link count of the file itself, so reading it by its first name "a"
  // is refused as well.
  fs::create_hard_link(dir / "a", dir / "b");
  EXPECT_EQ(read_file_refusing_links(dir / "a", 100).error().text(), "the file has other names (hard link)");
  // The error is about the link "c" itself, not about the hard-linked file it leads to.
  fs::create_symlink(dir / "b", dir / "c");
  EXPECT_EQ(read_file_refusing_links(dir / "c", 100).error().text(), "not a regular file (link or device)");
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "f", "x");
  // "f" is a regular file with a single name, so a check of the last path component alone would
  // accept it; the link is in its parent.
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_EQ(read_file_refusing_links(dir / "via" / "f", 100).error().text(),
            "the file resolves to another location (a link in its path)");
  EXPECT_TRUE(read_file_refusing_links(dir / "missing", 100).error().is_not_found());
}

TEST(FolderBuild, ProjectFileSizeLimit) {
  TestDir dir;
  // The limit is inclusive: this size is hashed, and one byte more is refused below.
  sized_file(dir / "big.kdp", static_cast<off_t>(project_file_size_limit));
  auto hash = hash_folder_project_file(dir / "big.kdp");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 64u);
  sized_file(dir / "big.kdp", static_cast<off_t>(project_file_size_limit) + 1);
  EXPECT_EQ(hash_folder_project_file(dir / "big.kdp").error().text(), "too large");
}

// The file is hashed as it is read, a step at a time: the digest is the one of its bytes at every size
// around a step's.
TEST(FolderBuild, TheHashIsTheWholeFilesAtEverySize) {
  TestDir dir;
  // Empty, one byte below, at and above 65536, and 200001, which is three times 65536 plus a rest
  // of 3393.
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{200001}}) {
    std::string bytes(size, '\0');
    // Neighbouring bytes differ, for example 16, 32 and 49 at indexes 1, 2 and 3, so a shifted
    // read changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    write_file(dir / "p.kdp", bytes);
    EXPECT_EQ(hash_folder_project_file(dir / "p.kdp").value(), sha256_hex(bytes)) << size;
  }
}

TEST(FolderBuild, CurrentOnlyWhenBuildJsonNamesTheHash) {
  ProjectFolder p;
  std::string upper = p.hash;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Longer than the 64 characters that are kept of builtAt, so the case below expects it cut.
  const std::string long_time(70, 't');
  struct Case {
    const char* what;
    std::optional<std::string> build_json;
    bool current;
    std::optional<std::string> built_at;
  } cases[] = {
      {"no build.json", std::nullopt, false, std::nullopt},
      {"matching", R"({"kdpSha256":")" + p.hash + R"(","builtAt":"2025-01-01"})", true, "2025-01-01"},
      {"upper-case hash", R"({"kdpSha256":")" + upper + R"(","builtAt":"x"})", false, std::nullopt},
      {"no builtAt", R"({"kdpSha256":")" + p.hash + R"("})", true, std::nullopt},
      {"builtAt a number", R"({"kdpSha256":")" + p.hash + R"(","builtAt":5})", true, std::nullopt},
      {"long builtAt", R"({"kdpSha256":")" + p.hash + R"(","builtAt":")" + long_time + R"("})", true,
       std::string(64, 't')},
      {"not an object", "[1]", false, std::nullopt},
      {"hash not a string", R"({"kdpSha256":1})", false, std::nullopt},
      {"not JSON", "{", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left; fs::remove does not fail when the file is absent, as in
    // the first case.
    fs::remove(p.folder / "pages" / "build.json");
    if (c.build_json) p.build_json(*c.build_json);
    auto build = read_folder_build(p.folder, "plant");
    // A missing or unreadable build.json still yields a result with the project file's hash; it
    // affects just current and built_at.
    ASSERT_TRUE(build) << c.what;
    EXPECT_EQ(build->kdp_sha256, p.hash) << c.what;
    EXPECT_EQ(build->current, c.current) << c.what;
    EXPECT_EQ(build->built_at, c.built_at) << c.what;
  }

  // build.json above 1 MiB has no build record.
  std::string big = R"({"kdpSha256":")" + p.hash + R"(","pad":")";
  // The padding alone has the length of the limit, so the whole text exceeds it. The JSON is valid
  // and names the right hash, which leaves the size as the reason for the refusal.
  big.append(build_json_size_limit, 'p');
  p.build_json(big + "\"}");
  EXPECT_FALSE(read_folder_build(p.folder, "plant")->current);
}

TEST(FolderBuild, NoBuildWithoutAHashableProjectFile) {
  ProjectFolder p;
  EXPECT_FALSE(read_folder_build(p.folder, "other")) << "the name differs from the project file's stem";
  EXPECT_FALSE(read_folder_build(p.dir / "gone", "gone"));
  fs::create_hard_link(p.file, p.dir / "second-name.kdp");
  EXPECT_FALSE(read_folder_build(p.folder, "plant")) << "a project file with other names";
  // Brings the link count back to one; otherwise the read through the alias below would be refused
  // too.
  fs::remove(p.dir / "second-name.kdp");

  // The folder itself may be reached through a link: it is resolved first.
  fs::create_directory_symlink(p.folder, p.dir / "alias");
  // The project file is looked up by the name passed in, "plant", although the path ends in
  // "alias".
  auto build = read_folder_build(p.dir / "alias", "plant");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->kdp_sha256, p.hash);
  // The name is the last component of the path as given, with no link resolved; a trailing slash
  // is skipped and the root gives an empty name.
  EXPECT_EQ(folder_project_name(p.dir / "alias"), "alias");
  EXPECT_EQ(folder_project_name("/srv/plant/"), "plant");
  EXPECT_EQ(folder_project_name("/"), "");
}

}  // namespace
}  // namespace kd::manager
