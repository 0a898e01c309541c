// Opening project folders: refusals of paths, links and files, the size limit, the hash and the name.
#include "kd/project/folder_open.hpp"

#include "kd/hex.hpp"
#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kd::project {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;

// Opens real folders on disk and compares the loaded project or the exact error text. Each test
// starts with a new temporary directory holding Plant/Plant.kdp, a sealed container with a valid
// database, and most then change the path, the file or its bytes to reach a refusal. error_text
// gives "(opened)" for success, so an unexpected success shows in the failure message. The
// refusals range from the folder and the file named after it, through size, reading and
// decryption, to the database.
class FolderOpen : public ::testing::Test {
 protected:
  fixture::TempDir tmp;
  Bytes container = fixture::seal_container(fixture::project_image());
  // Members are initialised in the order of their declaration, so tmp and container must stand
  // above folder, which uses both.
  fs::path folder = fixture::make_project_folder(tmp.path(), "Plant", container);

  std::string error_text(const fs::path& path) {
    auto r = open_project_folder(path);
    return r ? "(opened)" : r.error().text();
  }
};

TEST_F(FolderOpen, OpensAValidProject) {
  // The detour through ".." must not show in the result: folder and file come back canonical, and
  // the name is the folder's own.
  auto r = open_project_folder(folder / ".." / "Plant");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->folder, fs::canonical(folder));
  EXPECT_EQ(r->file, fs::canonical(folder) / "Plant.kdp");
  EXPECT_EQ(r->name, "Plant");
  EXPECT_EQ(r->kdpSha256, fixture::sha256_hex(container));
  EXPECT_EQ(r->project.meta.project_uuid, fixture::test_project_uuid);
  EXPECT_TRUE(r->project.warnings.empty());
}

TEST_F(FolderOpen, RefusesPathsThatAreNotPlainFolders) {
  fixture::write_file(tmp.path() / "notes.txt", "x");
  fixture::write_file(tmp.path() / "Other.KdP", "x");
  // The link leads to a valid project, so a check that followed links would open it.
  fs::create_directory_symlink(folder, tmp.path() / "link");
  // The hint is for files with the .kdp extension in any case, as Other.KdP shows; notes.txt gets
  // the text without it.
  const std::string not_folder_hint = "Project path is not a folder (pass the folder that contains the .kdp file)";
  const struct {
    fs::path path;
    std::string text;
  } cases[] = {
      {tmp.path() / "missing", "Project folder does not exist"},
      {"", "Project folder does not exist"},
      {tmp.path() / "link", "Project folder must not be a symbolic link or junction"},
      {folder / "Plant.kdp", not_folder_hint},
      {tmp.path() / "Other.KdP", not_folder_hint},
      {tmp.path() / "notes.txt", "Project path is not a folder"},
      {"/", "Project folder name is not valid"},
  };
  // The root exists and is a folder, but has no name from which the file's name could be formed.
  // An empty path counts as missing.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.path), c.text) << c.path;
}

TEST_F(FolderOpen, ProjectFileMustBeThereUnderTheFolderName) {
  const fs::path empty = tmp.path() / "Empty";
  fs::create_directories(empty);
  fixture::write_file(empty / "Other.kdp", container);  // another .kdp file is ignored
  EXPECT_EQ(error_text(empty), "Project file \"Empty.kdp\" was not found in the project folder");

  const fs::path with_dir = tmp.path() / "WithDir";
  fs::create_directories(with_dir / "WithDir.kdp");
  EXPECT_EQ(error_text(with_dir), "Project file \"WithDir.kdp\" was not found in the project folder");

  const fs::path with_link = tmp.path() / "WithLink";
  fs::create_directories(with_link);
  // The target is a good project file, so the link itself is the only reason to refuse.
  fs::create_symlink(folder / "Plant.kdp", with_link / "WithLink.kdp");
  EXPECT_EQ(error_text(with_link), "Project file \"WithLink.kdp\" was not found in the project folder");

  const fs::path with_fifo = tmp.path() / "WithFifo";
  fs::create_directories(with_fifo);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so it would hang
  // the test instead of failing it.
  ASSERT_EQ(mkfifo((with_fifo / "WithFifo.kdp").c_str(), 0600), 0);
  EXPECT_EQ(error_text(with_fifo), "Project file \"WithFifo.kdp\" was not found in the project folder");
}

TEST_F(FolderOpen, SizeLimitIs64MiB) {
  const fs::path file = folder / "Plant.kdp";
  // Growing the file adds zeros, so the header stays right but the last 16 bytes, read as the tag,
  // do not verify.
  fs::resize_file(file, max_project_file_size);
  // Exactly the limit is read (and then fails as a container, not as too large).
  EXPECT_EQ(error_text(folder), "Project file is damaged");
  // The contents are just as damaged as before, so this text shows that the size is judged first.
  fs::resize_file(file, max_project_file_size + 1);
  EXPECT_EQ(error_text(folder), "Project file is larger than 64 MB");
}

TEST_F(FolderOpen, UnreadableFileIsAReadError) {
  ASSERT_EQ(chmod((folder / "Plant.kdp").c_str(), 0), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(error_text(folder), "Cannot read the project file (permission denied)");
    return;
  }
  // Root reads any file: open it as nobody in a child process.
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // The user nobody must get through the temporary directory to the file, or the open could fail
  // before it reaches the file's own permissions.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    // _exit skips the exit handlers and output buffers copied from the parent. Code 0 means the
    // expected text, 1 another result, 2 that root could not be given up.
    _exit(error_text(folder) == "Cannot read the project file (permission denied)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderOpen, ContainerAndDatabaseErrorsPassThrough) {
  Bytes changed = container;
  // With a header of 20 bytes this is byte 20 of the ciphertext.
  changed[40] ^= 1;
  fixture::write_file(folder / "Plant.kdp", changed);
  EXPECT_EQ(error_text(folder), "Project file is damaged");

  // The container is good here, so the error comes from the database. Its only table is not a
  // project's, yet the version is what gets reported.
  fixture::write_file(folder / "Plant.kdp", fixture::seal_container(fixture::build_image(
                                                "PRAGMA user_version = 19; CREATE TABLE t (x);")));
  EXPECT_EQ(error_text(folder), "Project uses an older format (schema 19); open and save it in Kelvando Studio");
}

// A file of several MiB is hashed and decrypted part by part and lies in memory of huge pages: the same hash
// as taken at once, and the whole project; a changed byte late in the file is still found.
TEST_F(FolderOpen, LargeFileGivesItsHashAndLoads) {
  // Each row holds 6000 random bytes as 12,000 hex digits, so 400 rows give about 4.8 million
  // bytes, above the 4 MiB (4,194,304) required below.
  const Bytes large = fixture::seal_container(fixture::project_image(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO screens (id, name, sort_order, width, height, data) "
      "SELECT 'scr' || i, 'S' || i, i, 1, 1, '{\"blob\": \"' || hex(randomblob(6000)) || '\"}' FROM n;"));
  ASSERT_GT(large.size(), std::size_t{4} << 20);
  fixture::write_file(folder / "Plant.kdp", large);
  auto r = open_project_folder(folder);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kdpSha256, fixture::sha256_hex(large));
  EXPECT_EQ(r->project.screenCount, 400u);

  Bytes changed = large;
  // This byte lies 84 bytes before the tag, in the last stretch of ciphertext.
  changed[changed.size() - 100] ^= 0x01;
  fixture::write_file(folder / "Plant.kdp", changed);
  EXPECT_EQ(error_text(folder), "Project file is damaged");
}

TEST_F(FolderOpen, SameFileGivesTheSameHash) {
  auto first = open_project_folder(folder);
  auto second = open_project_folder(folder);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kdpSha256, second->kdpSha256);
  // Leading zeros must be kept and letters be lower case. Four bytes give the eight digits
  // compared; the other 28 are zero.
  EXPECT_EQ(to_hex(std::array<std::uint8_t, 32>{0x00, 0x01, 0xab, 0xff}).substr(0, 8), "0001abff");
}

TEST_F(FolderOpen, ConcurrentOpensAgree) {
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<std::string> hashes(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = open_project_folder(folder);
      // A failed open leaves its error text here, which then shows in the comparison with the
      // hash.
      hashes[i] = r ? r->kdpSha256 : r.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& h : hashes) EXPECT_EQ(h, fixture::sha256_hex(container));
}

}  // namespace
}  // namespace kd::project
