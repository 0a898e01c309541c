// The project folder part on real folders: order, skipped items, refused names, links, hard links, FIFOs,
// deep trees, the stop flag, and a trailer at the record limit.
#include "kd/backup/folder_part.hpp"

#include "archive_reader.hpp"
#include "memory_output.hpp"
#include "project_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace kd::backup {
namespace {

namespace fs = std::filesystem;
using project::fixture::write_file;

// Builds real project trees in a temporary folder, runs write_folder_part on them and compares the
// resulting archive, or the error text, with what is expected. The fixture starts with a lone
// project file, so each test adds what it needs before calling write() or error_of(). write() goes
// through the whole cycle: create a writer on a MemoryOutput, write the folder part, finish with
// its skipped list, and read the bytes back. The record limit tests use finish_archive instead,
// which also measures the trailer. The name and path rules are tested at the end without a folder.
class FolderPart : public ::testing::Test {
 protected:
  project::fixture::TempDir tmp;
  fs::path folder;
  project::LoadedProject project;
  std::atomic<bool> stop{false};

  // Set only when move_to_memory has made its folder, so TearDown removes nothing otherwise.
  std::optional<fs::path> in_memory;

  void SetUp() override {
    // Canonical, because the expected error texts are built from this path and compared character
    // by character.
    folder = fs::canonical(tmp.path()) / "Line 1";
    write_file(folder / "Line 1.kdp", "kdp bytes");
    project.folder = folder;
    project.name = "Line 1";
  }
  void TearDown() override {
    if (in_memory) fs::remove_all(*in_memory);
  }

  // The project in memory where the system has it: thousands of files or folders on a disk cost seconds to
  // make and remove.
  void move_to_memory() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string shm = "/dev/shm/kd-backup-test-XXXXXX";
    // On failure the fixture keeps the folder from SetUp: the test still runs, just on the disk.
    if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(shm.data()) == nullptr) return;
    in_memory = shm;
    folder = *in_memory / "Line 1";
    write_file(folder / "Line 1.kdp", "kdp bytes");
    project.folder = folder;
  }

  // The folder part written into a plain archive and read back.
  struct Written {
    // The skipped paths, or the error of the folder part. On an error the names and the archive
    // stay empty.
    Result<std::vector<std::string>, BackupError> skipped;
    std::vector<std::string> names;
    testing::ReadArchive archive;
  };
  Written write() {
    testing::MemoryOutput out;
    BackupManifest m;
    auto w = BackupWriter::create(out, std::nullopt, m);
    Written r{write_folder_part(**w, project, stop), {}, {}};
    if (r.skipped) {
      // The skipped list goes into the trailer, so finish can run only after the folder part has
      // returned it.
      EXPECT_TRUE((*w)->finish(*r.skipped));
      auto read = testing::read_archive(out.bytes, std::nullopt);
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(read) << read.error().text();
      if (read) r.archive = std::move(*read);
      for (const auto& e : r.archive.entries) r.names.push_back(e.header.find("name")->as_string());
    }
    return r;
  }
  std::string error_of() {
    auto r = write();
    // The placeholder stands for success and differs from the error texts, so a case that wrongly
    // passes shows up in the comparison.
    return r.skipped ? "(written)" : r.skipped.error().text();
  }
};

TEST_F(FolderPart, OnlyTheProjectFile) {
  auto r = write();
  ASSERT_TRUE(r.skipped) << r.skipped.error().text();
  EXPECT_EQ(r.names, (std::vector<std::string>{"folder/Line 1.kdp"}));
  EXPECT_TRUE(r.skipped->empty());
  EXPECT_EQ(r.archive.entries[0].data, "kdp bytes");
  EXPECT_EQ(r.archive.entries[0].header.find("kind")->as_string(), "file");
  EXPECT_EQ(r.archive.entries[0].header.find("db"), nullptr);
}

// Entries are sorted by byte value inside a folder, with files and subfolders mixed: "A/" (65),
// "B.txt" (66), "a.txt" (97), "b/" (98). The known folders themselves are not alphabetical: pages
// come before images, fonts and uploads.
TEST_F(FolderPart, OrderAndWhatIsLeftOut) {
  write_file(folder / "pages/a.txt", "a");
  write_file(folder / "pages/B.txt", "B");
  write_file(folder / "pages/A/x.js", "x");
  write_file(folder / "pages/b/y.js", "y");
  write_file(folder / "images/one.png", "1");
  write_file(folder / "images/twice.png", "2");
  // Both names of the hard-linked file are expected among the skipped ones, not just the second:
  // the link count is 2 whichever name is looked at.
  ASSERT_EQ(::link((folder / "images/twice.png").c_str(), (folder / "images/other.png").c_str()), 0);
  write_file(folder / "sounds", "a file bearing a folder's name");
  // An unknown item at the top level appears neither among the entries nor in the skipped list.
  write_file(folder / "notes.txt", "not a known folder");
  write_file(tmp.path() / "elsewhere/secret.txt", "outside");
  fs::create_directory_symlink(tmp.path() / "elsewhere", folder / "videos");
  // Links are reported under their own name and not entered, so nothing below "elsewhere" may show
  // up in the archive.
  fs::create_directory_symlink(tmp.path() / "elsewhere", folder / "pages/inner");
  fs::create_symlink(tmp.path() / "elsewhere/secret.txt", folder / "pages/secret.txt");
  write_file(folder / "fonts/empty.woff", "");
  write_file(folder / "uploads/big.bin", std::string(600'000, 'u'));

  auto r = write();
  ASSERT_TRUE(r.skipped) << r.skipped.error().text();
  EXPECT_EQ(r.names, (std::vector<std::string>{"folder/Line 1.kdp", "folder/pages/A/x.js", "folder/pages/B.txt",
                                               "folder/pages/a.txt", "folder/pages/b/y.js", "folder/images/one.png",
                                               "folder/fonts/empty.woff", "folder/uploads/big.bin"}));
  // Skipped paths are relative to the project folder and lack the "folder/" prefix of the entries.
  // The two hard-linked names come last, after the links and the misplaced "sounds" file.
  EXPECT_EQ(*r.skipped, (std::vector<std::string>{"pages/inner", "pages/secret.txt", "videos", "sounds",
                                                  "images/other.png", "images/twice.png"}));
  // An empty file is an entry without any piece.
  EXPECT_TRUE(r.archive.entries[6].pieces.empty());
  // 600,000 bytes are cut into two full pieces of 262,144 and a rest of 75,712.
  EXPECT_EQ(r.archive.entries[7].pieces, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
}

TEST_F(FolderPart, RefusedFiles) {
  // 196 characters are fine for a single name, so the long case below fails for the length of its
  // path alone.
  const std::string long_name = std::string(196, 'n');
  struct Case {
    std::string relative;
    std::string reason;
  };
  const Case cases[] = {
      {"pages/con.txt", "\"con.txt\" is not an allowed name"},
      {"pages/aux", "\"aux\" is not an allowed name"},
      {"images/COM1.log", "\"COM1.log\" is not an allowed name"},
      {"pages/name.", "\"name.\" is not an allowed name"},
      {"pages/tab\there", "\"tabhere\" is not an allowed name"},
      {"pages/" + long_name + "/" + long_name + "/x", "path is empty or too long"},  // 401 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    write_file(folder / c.relative, "x");
    // The path in the message is unaltered, while the quoted name loses its control characters:
    // the tab is missing from "tabhere".
    EXPECT_EQ(error_of(), "Cannot back up \"" + (folder / c.relative).string() + "\": " + c.reason);
    // The refused file must be gone before the next case, or its error would be reported again.
    // Removing a folder that does not exist is no error.
    fs::remove_all(folder / "pages");
    fs::remove_all(folder / "images");
  }
  // 6 + 196 + 1 + 195 + 2 characters make 400, one less than the refused case above, so the limit
  // itself is allowed.
  write_file(folder / ("pages/" + long_name + "/" + long_name.substr(1) + "/x"), "400 characters pass");
  EXPECT_EQ(error_of(), "(written)");
}

TEST_F(FolderPart, FailuresOfTheWalkAndTheFiles) {
  fs::create_directories(folder / "pages");
  // A plain blocking open of a FIFO for reading waits for a writer, so a walk that opened it that
  // way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((folder / "pages/pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(), "Cannot read \"" + (folder / "pages/pipe").string() + "\" (not a regular file (link or device))");
  fs::remove(folder / "pages/pipe");

  // The byte 0xFF never occurs in UTF-8. The message names the folder, since the file's name
  // cannot be printed.
  write_file(folder / "pages/bad\xff", "x");
  EXPECT_EQ(error_of(), "A file name in \"" + (folder / "pages").string() + "\" is not valid Unicode");
  fs::remove_all(folder / "pages");

  // The second name lies outside the project, yet it raises the link count. For the project file
  // this is an error, where other files are merely skipped.
  ASSERT_EQ(::link((folder / "Line 1.kdp").c_str(), (tmp.path() / "copy.kdp").c_str()), 0);
  EXPECT_EQ(error_of(), "\"" + (folder / "Line 1.kdp").string() + "\" has other names (hard link)");
  fs::remove(tmp.path() / "copy.kdp");

  fs::remove(folder / "Line 1.kdp");
  // The target was removed above, so the link dangles. The expected text speaks of the file type
  // and not of a missing file: the link itself is examined.
  fs::create_symlink(tmp.path() / "copy.kdp", folder / "Line 1.kdp");
  EXPECT_EQ(error_of(), "\"" + (folder / "Line 1.kdp").string() + "\" is not a regular file");
  fs::remove(folder / "Line 1.kdp");
  EXPECT_EQ(error_of(), "Cannot read \"" + (folder / "Line 1.kdp").string() + "\" (No such file or directory (os error 2))");
}

TEST_F(FolderPart, StopFlagCancels) {
  write_file(folder / "pages/a.txt", "a");
  // Set before the run, so the cancellation does not depend on timing.
  stop = true;
  auto r = write();
  ASSERT_FALSE(r.skipped);
  EXPECT_EQ(r.skipped.error().kind(), BackupErrorKind::Cancelled);
  EXPECT_EQ(r.skipped.error().text(), "The operation was cancelled");
}

TEST_F(FolderPart, ADeepTreeEndsWithoutExhaustingTheStack) {
  move_to_memory();
  // The chain is made through descriptors because its full path, about 40,000 characters, is far
  // beyond what a path passed to the system may hold.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "pages", 0700), 0);
  int at = ::openat(fd, "pages", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    // The child is opened before its parent is closed, so at most two descriptors of the chain are
    // open at once.
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  ::close(at);
  auto r = write();
  // Both outcomes are accepted, a written archive or a read error from inside the chain. What must
  // not happen is a crash.
  if (!r.skipped) {
    EXPECT_TRUE(r.skipped.error().text().starts_with("Cannot read \"" + (folder / "pages/d/d/d").string()))
        << r.skipped.error().text().substr(0, 200);
  }
  // Removed a level at a time from the top: the chain is too deep for paths.
  int pages = ::open((folder / "pages").c_str(), O_RDONLY | O_DIRECTORY);
  // Each round moves the second level out beside the first, removes the emptied first and gives
  // the second its name. With 20,000 levels that makes 19,999 rounds; then "d/d" is missing, the
  // rename fails and the last "d" is removed below.
  while (::renameat(pages, "d/d", pages, "next") == 0) {
    ASSERT_EQ(::unlinkat(pages, "d", AT_REMOVEDIR), 0);
    ASSERT_EQ(::renameat(pages, "next", pages, "d"), 0);
  }
  ::unlinkat(pages, "d", AT_REMOVEDIR);
  ::close(pages);
}

TEST_F(FolderPart, TrailerThatCannotFitFailsBeforeTheFirstEntry) {
  // Paths of at least 253 characters and digests of 64 give more than 4,000 * 317 = 1,268,000
  // bytes, above the 1,048,576 the test reader accepts for a record.
  for (int i = 0; i < 4'000; ++i) write_file(folder / ("pages/" + std::string(240, 'f') + std::to_string(i)), "");
  testing::MemoryOutput out;
  auto w = BackupWriter::create(out, std::nullopt, BackupManifest{});
  const std::size_t before = out.bytes.size();
  auto r = write_folder_part(**w, project, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "A backup record is too large");
  // An unchanged size shows that the refusal came before any entry reached the output.
  EXPECT_EQ(out.bytes.size(), before);
}

// The folder part and the trailer after it: the error of whichever failed, whether any entry had been
// written by then, and the trailer's size when both succeeded.
struct Finished {
  std::string error;
  bool entries_written = false;
  std::size_t trailer = 0;
  std::size_t entries = 0;
};

Finished finish_archive(const project::LoadedProject& project, const std::atomic<bool>& stop) {
  testing::MemoryOutput out;
  auto w = BackupWriter::create(out, std::nullopt, BackupManifest{});
  const std::size_t manifest_end = out.bytes.size();
  Finished f;
  auto skipped = write_folder_part(**w, project, stop);
  // Measured before finish, whose trailer adds bytes of its own.
  f.entries_written = out.bytes.size() > manifest_end;
  if (!skipped) {
    f.error = skipped.error().text();
    return f;
  }
  if (auto done = (*w)->finish(*skipped); !done) {
    f.error = done.error().text();
    return f;
  }
  auto read = testing::read_archive(out.bytes, std::nullopt);
  if (!read) {
    f.error = read.error().text();
    return f;
  }
  // The trailer is the body's last record; no name holds a quote, so its start is found by its text.
  f.trailer = read->body.size() - read->body.rfind(R"({"entries":[)");
  // Counts the project file too, so it is one more than the files a test adds.
  f.entries = read->entries.size();
  return f;
}

TEST_F(FolderPart, ATrailerOfExactlyTheRecordLimitIsWrittenAndOneByteMoreIsNot) {
  struct Case {
    std::string content;
    bool refused_before_the_entries;
  };
  const Case cases[] = {
      {"", true},             // every count is 0: known before the first file is read
      {"0123456789", false},  // counts of two digits: known to the writer at the end
  };
  // Four digits and 46 letters make 50 characters, and the length stays constant up to index 9999.
  // The second argument lengthens the name by that many single-byte characters.
  auto name = [](std::size_t i, std::size_t longer) { return fmt::format("{:04}", i) + std::string(46 + longer, 'f'); };
  move_to_memory();
  const fs::path pages = folder / "pages";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    // The files of the previous case have other contents, so the count starts again from an empty
    // folder.
    fs::remove_all(pages);
    std::size_t files = 0;
    auto add_up_to = [&](std::size_t count) {
      for (; files < count; ++files) write_file(pages / name(files, 0), c.content);
    };
    // Names of one length make every file add the same to the trailer.
    add_up_to(10);
    const std::size_t at_10 = finish_archive(project, stop).trailer;
    add_up_to(20);
    const std::size_t at_20 = finish_archive(project, stop).trailer;
    // The difference of two measurements cancels the fixed part of the trailer, such as its other
    // members and the project file's item.
    const std::size_t per_file = (at_20 - at_10) / 10;
    ASSERT_GT(per_file, 0u);
    // The division rounds down, so the files added here do not pass the limit. Were 1,000 bytes
    // left at 150 a file, 6 files would be added and 100 bytes would be missing.
    add_up_to(20 + (max_record_payload - at_20) / per_file);
    const std::size_t missing = max_record_payload - (at_20 + (files - 20) * per_file);

    // The last name takes up what is missing, then one character more.
    fs::rename(pages / name(files - 1, 0), pages / name(files - 1, missing));
    const Finished exact = finish_archive(project, stop);
    EXPECT_EQ(exact.error, "");
    EXPECT_EQ(exact.trailer, max_record_payload);
    EXPECT_EQ(exact.entries, files + 1);
    fs::rename(pages / name(files - 1, missing), pages / name(files - 1, missing + 1));
    const Finished over = finish_archive(project, stop);
    EXPECT_EQ(over.error, "A backup record is too large");
    // The error text is the same in both cases; they differ in whether entries were already
    // written when it came.
    EXPECT_EQ(over.entries_written, !c.refused_before_the_entries);
  }
}

// Shared among 6,501 items, 1,048,576 bytes leave about 161 each. The path takes 53 of them
// ("folder/pages/" and 40 digits) and the digest 64.
TEST_F(FolderPart, SixThousandFiveHundredEmptyFilesWithLongNumbersFit) {
  move_to_memory();
  for (int i = 0; i < 6'500; ++i) write_file(folder / ("pages/" + fmt::format("{:040}", i)), "");
  const Finished f = finish_archive(project, stop);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.entries, 6'501u);
  EXPECT_LT(f.trailer, max_record_payload);
}

TEST(BackupNames, AllowedNames) {
  struct Case {
    std::string_view name;
    bool allowed;
  };
  // Device names are refused in any case, with any extension and with spaces before the dot;
  // superscript digits count as digits. "COM10" and "COM" pass because exactly one digit makes a
  // device. A no-break space matters by position: in front it makes another name, at the end of
  // the stem it does not.
  const Case cases[] = {
      {"app.json", true},      {"con.txt", false},       {"CON", false},          {"Con .txt", false},
      {"aux", false},          {"nul.tar.gz", false},    {"conin$", false},       {"CONOUT$.x", false},
      {"COM1.log", false},     {"com0", false},          {"LPT\u00b9", false},    {"COM10", true},
      {"COM", true},           {"console", true},        {".hidden", true},       {"name.", false},
      {"name ", false},        {".", false},             {"..", false},           {"", false},
      {"a:b", false},          {"a\"b", false},          {"a|b", false},          {"a\\b", false},
      {"a\u200bb", false},     {"a\u00adb", false},      {"\ufeffa", false},      {"a\u2066b", false},
      {"a\x7f", false},        {"Mühle", true},          {"\u00a0con.txt", true}, {"CON\u00a0.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_backup_name(c.name), c.allowed) << c.name;
  EXPECT_TRUE(is_allowed_backup_name(std::string(255, 'x')));
  EXPECT_FALSE(is_allowed_backup_name(std::string(256, 'x')));
}

TEST(BackupNames, PathsAndMessages) {
  struct Case {
    std::string_view path;
    std::optional<std::string> reason;
  };
  const std::string outside = "it is outside the project's known files and folders";
  // The project file and the known folders match regardless of case. A trailing slash leaves an
  // empty last name, which is refused as a name and not as a path.
  const Case cases[] = {
      {"line.KDP", std::nullopt},
      {"PAGES/x", std::nullopt},
      {"other.kdp", outside},
      {"docs/x", outside},
      {"pages/x/", "\"\" is not an allowed name"},
      {"", "path is empty or too long"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_backup_file_path(c.path, "Line"), c.reason) << c.path;
  // The tab and the invisible direction mark are dropped, not replaced.
  EXPECT_EQ(name_for_message("a\tb\u200ec"), "abc");
  EXPECT_EQ(name_for_message(std::string(120, 'x')), std::string(120, 'x'));
  // A name of 120 characters is shown whole; a longer one is cut to 120 and gets an ellipsis.
  EXPECT_EQ(name_for_message(std::string(121, 'x')), std::string(120, 'x') + "\u2026");
}

}  // namespace
}  // namespace kd::backup
