// One whole backup of a fixture project: the request checks, the partial file and its rename, file mode,
// nothing left behind on failure or cancel, and the sizes of plain and encrypted archives.
#include "kd/backup/perform_backup.hpp"
#include "kd/unique_fd.hpp"

#include "archive_reader.hpp"
#include "fake_database.hpp"
#include "project_fixture.hpp"
#include "run_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kd::backup {
namespace {

namespace fs = std::filesystem;
namespace fixture = project::fixture;

// Runs perform_backup on a real project folder, with a FakeServer in place of the database, and
// examines what is on disk afterwards. SetUp prepares a valid request for the folder part alone;
// the tests change one thing in it, in the folder or in the server and run it again. run() drives
// the coroutine to its end, error_of() reduces the outcome to a text, and nothing_left() looks for
// the archive and its partial file. Finished archives are checked with the test reader.
class PerformBackup : public ::testing::Test {
 protected:
  fixture::TempDir tmp;
  // Declared after tmp, since members are initialised in order of declaration and this one needs
  // the temporary folder.
  fs::path folder = fixture::make_project_folder(tmp.path(), "Line 1", fixture::seal_container(fixture::project_image()));
  testing::FakeServer server;  // stopped, as far as the backup can tell
  std::atomic<bool> stop{false};
  BackupRequest request;

  void SetUp() override {
    server.reachable = false;
    request.project_folder = folder;
    request.parts = {BackupPart::folder};
    // Neither "backups" nor "daily" exists yet, so a successful run has to create both.
    request.archive_path = tmp.path() / "backups/daily" / backup_file_name("Line 1", tm_of(2026, 3, 1, 8, 5, 9));
    // The request keeps a pointer, so a test can change the flag between runs without touching the
    // request.
    request.stop = &stop;
  }
  static std::tm tm_of(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
  }
  Result<BackupOutcome, BackupError> run() { return testing::run_task(perform_backup(request, server)); }
  std::string error_of() {
    auto r = run();
    return r ? "(done)" : r.error().text();
  }
  bool nothing_left() const {
    // With an error code the checks do not throw, even if the folders above the archive were never
    // made.
    std::error_code ec;
    return !fs::exists(request.archive_path, ec) && !fs::exists(partial_file_name(request.archive_path), ec);
  }
};

TEST_F(PerformBackup, FileNames) {
  EXPECT_EQ(backup_file_name("Mühle 2", tm_of(2026, 12, 31, 23, 59, 7)), "Mühle 2_20261231-235907.kdbak");
  // The suffix is appended to the whole name, so the partial file is in the same folder and the
  // rename stays within one file system.
  EXPECT_EQ(partial_file_name("/b/x.kdbak"), fs::path("/b/x.kdbak.partial"));
}

TEST_F(PerformBackup, FolderOnlyPlainWithTheServerStopped) {
  fixture::write_file(folder / "pages/b.txt", "b");
  fixture::write_file(folder / "pages/A.txt", "A");
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(partial_file_name(request.archive_path)));
  EXPECT_EQ(r->archive_path, request.archive_path);
  EXPECT_EQ(r->summary.size, fs::file_size(request.archive_path));
  struct stat st {};
  ASSERT_EQ(::stat(request.archive_path.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto read = testing::read_archive_file(request.archive_path.string(), std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  // Header and body add up to the file's size, so nothing else is in a plain archive.
  EXPECT_EQ(fs::file_size(request.archive_path), plain_header_size + read->body.size());
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(read->entries[0].header.find("name")->as_string(), "folder/Line 1.kdp");
  // "A.txt" precedes "b.txt" although it was written second: upper case letters have the lower
  // byte values.
  EXPECT_EQ(read->entries[1].header.find("name")->as_string(), "folder/pages/A.txt");
  EXPECT_EQ(read->trailer.find("skipped")->as_array().size(), 0u);
  EXPECT_FALSE(read->manifest.find("timescale")->as_bool());
  EXPECT_EQ(read->manifest.find("project")->find("uuid")->as_string(), fixture::test_project_uuid);
  EXPECT_EQ(read->manifest.find("project")->find("name")->as_string(), "Line 1");
}

TEST_F(PerformBackup, Encrypted) {
  request.password.emplace(std::string("correct horse"));
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  auto read = testing::read_archive_file(request.archive_path.string(), std::string("correct horse"));
  ASSERT_TRUE(read) << read.error().text();
  const std::size_t n = read->body.size();
  // Each started chunk carries its own tag, so the division rounds up: a body one byte longer than
  // a chunk has two tags.
  EXPECT_EQ(r->summary.size, encrypted_header_size + n + gcm_tag_size * ((n + chunk_size - 1) / chunk_size));
  // The passwords differ only in the case of the last letter.
  EXPECT_EQ(testing::read_archive_file(request.archive_path.string(), std::string("correct horsE")).error().text(),
            "The password is wrong, or the backup file was changed");
}

TEST_F(PerformBackup, RequestsRefusedBeforeAnythingIsWritten) {
  const fs::path existing_file = tmp.path() / "exists.kdbak";
  fixture::write_file(existing_file, "x");
  // The link leads to an existing folder, so its name counts as taken.
  fs::create_directory_symlink(folder, tmp.path() / "link.kdbak");
  struct Case {
    std::function<void(BackupRequest&)> change;
    std::string error;
  };
  const std::string no_parts = "Choose at least one part to back up";
  const std::string bad_password = "The backup password must be 8 to 1024 characters long";
  // The first case also has a folder that does not exist: its expected error shows that the parts
  // are checked before the project is opened.
  const Case cases[] = {
      {[](BackupRequest& r) { r.parts.clear(); r.project_folder = "/nowhere"; }, no_parts},
      {[](BackupRequest& r) { r.password.emplace(std::string(7, 'p')); }, bad_password},
      {[](BackupRequest& r) { r.password.emplace(std::string(1025, 'p')); }, bad_password},
      {[&](BackupRequest& r) { r.project_folder = tmp.path() / "missing"; }, "Cannot open the project: Project folder does not exist"},
      {[&](BackupRequest& r) { r.archive_path = existing_file; }, "\"" + existing_file.string() + "\" already exists"},
      {[&](BackupRequest& r) { r.archive_path = folder; }, "\"" + folder.string() + "\" already exists"},
      {[&](BackupRequest& r) { r.archive_path = tmp.path() / "link.kdbak"; }, "\"" + (tmp.path() / "link.kdbak").string() + "\" already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from a fresh request, so a change cannot leak into the next one.
    BackupRequest r;
    r.project_folder = request.project_folder;
    r.parts = request.parts;
    r.archive_path = request.archive_path;
    c.change(r);
    auto result = testing::run_task(perform_backup(r, server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // One check after the loop is enough: had any refused request created the archive's folder, it
  // would still be there.
  EXPECT_FALSE(fs::exists(tmp.path() / "backups"));
}

// The cases run twice, with the folder given as an open descriptor and by path alone, and must end
// alike. A link that resolves counts as existing; one that does not is replaced by the archive.
TEST_F(PerformBackup, WhatIsAtTheArchiveNameAlreadyExistsUnlessItIsADanglingLink) {
  const fs::path daily = request.archive_path.parent_path();
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fixture::write_file(elsewhere / "file", "x");
  const std::string exists = "\"" + request.archive_path.string() + "\" already exists";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: written, the name replaced by the archive
    fs::path target;    // of a dangling link: never created
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { fixture::write_file(p, "x"); }, exists, {}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, exists, {}},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(elsewhere / "file", p); }, exists, {}},
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }, exists, {}},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(elsewhere / "gone", p); }, "", elsewhere / "gone"},
      {"a dangling relative link", [](const fs::path& p) { fs::create_symlink("gone.kdbak", p); }, "", daily / "gone.kdbak"},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "", {}},
  };
  for (bool held : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (held ? ", folder held" : ", by path"));
      // Done before the descriptor is opened, which would otherwise refer to the removed folder of
      // the previous round.
      fs::remove_all(daily);
      fs::create_directories(daily);
      c.make(request.archive_path);
      UniqueFd fd(::open(daily.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      // -1 stands for no descriptor.
      request.folder_fd = held ? fd.get() : -1;
      EXPECT_EQ(error_of(), c.error.empty() ? "(done)" : c.error);
      EXPECT_FALSE(fs::exists(partial_file_name(request.archive_path)));
      if (!c.error.empty()) continue;
      // symlink_status does not follow links, so this proves that the name itself is now a regular
      // file and not a link to one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(request.archive_path)));
      EXPECT_TRUE(testing::read_archive_file(request.archive_path.string(), std::nullopt));
      // Had the archive been written through the link, its target would exist now.
      if (!c.target.empty()) EXPECT_FALSE(fs::exists(fs::symlink_status(c.target)));
    }
  }
  EXPECT_EQ(fs::file_size(elsewhere / "file"), 1u) << "no link's target is written";
}

TEST_F(PerformBackup, FailuresLeaveNothingBehind) {
  fixture::write_file(folder / "pages/con.txt", "x");
  // The message shows the resolved path of the project folder, hence the canonical form.
  EXPECT_EQ(error_of(), "Cannot back up \"" + (fs::canonical(folder) / "pages/con.txt").string() +
                            "\": \"con.txt\" is not an allowed name");
  EXPECT_TRUE(nothing_left());
  fs::remove(folder / "pages/con.txt");

  stop = true;
  EXPECT_EQ(error_of(), "The operation was cancelled");
  EXPECT_TRUE(nothing_left());
  stop = false;

  server.reachable = true;
  // The running restore stops even a backup of the folder alone, once the server can be reached.
  server.restore_running = true;
  EXPECT_EQ(error_of(), "A restore of this project is running; try again when it has finished");
  EXPECT_TRUE(nothing_left());
  server.reachable = false;

  // A partial file of an earlier run stops a run of the same name only.
  fixture::write_file(partial_file_name(request.archive_path), "left by a crash");
  // The partial file is created exclusively, so an existing one is an error and is not
  // overwritten.
  EXPECT_EQ(error_of(), "Cannot create \"" + partial_file_name(request.archive_path).string() + "\" (File exists (os error 17))");
  // Still the 15 bytes of "left by a crash": the failed run neither changes nor removes a partial
  // file it did not create.
  EXPECT_EQ(fs::file_size(partial_file_name(request.archive_path)), 15u);
  fs::remove(partial_file_name(request.archive_path));

  fixture::write_file(tmp.path() / "blocked", "a file where the backup folder should be");
  // "blocked" is a regular file, so no folder can be made below it.
  request.archive_path = tmp.path() / "blocked/sub/x.kdbak";
  EXPECT_EQ(error_of(), "Cannot create the backup folder (Not a directory (os error 20))");
}

}  // namespace
}  // namespace kd::backup
