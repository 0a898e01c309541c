// The publish open scan and the needs it leads to: what is recorded of the project folder (links, mount
// points and FIFOs never entered or opened), same-path hashing, sources of moved contents, the limits, the
// hash cache keyed on the whole file stamp, and the re-check before a commit.
#include "kd/unique_fd.hpp"
#include "publish/staging/open_scan.hpp"
#include "publish/staging/publish_needs.hpp"
#include "publish/staging/scan_hashing.hpp"
#include "test_dir.hpp"
#include "versions/folder_build.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

// Builds a real project folder, scans it against a manifest of paths, sizes and SHA-256 digests,
// and checks which contents are still needed. scan lends an open folder descriptor to
// scan_project_folder, which returns the recorded files and the sources of moved contents;
// missing_files then compares these with the manifest and with the digests already uploaded. The
// hash cache belongs to the fixture and lasts through a test, so a second scan can reuse digests
// of the first. Tests change the folder between scans, or between a scan and its re-check, to see
// that stale digests are not believed.
class OpenScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path / "Plant";
    fs::create_directories(root / "pages");
    // These two files are in the folder at the start of each test here, so a test that depends on
    // exact contents or counts has to list or remove them.
    put("Plant.kdp", "project");
    put("pages/build.json", "{}");
  }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    testing::write_file(root / rel, bytes);
  }
  ManifestEntry entry(const std::string& path, const std::string& bytes) {
    return ManifestEntry{path, bytes.size(), sha256_hex(bytes)};
  }
  Result<FolderScan, ErrorText> scan(const std::vector<ManifestEntry>& manifest) {
    // Owned here and only lent to the inputs, which also point at the manifest and the cache. The
    // descriptor closes when the function returns, after the scan is complete.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ScanInputs in{fd.get(), "Plant", &manifest, "KDP_x", &cache};
    return scan_project_folder(in);
  }
  PublishNeeds needs(const std::vector<ManifestEntry>& manifest) {
    auto s = scan(manifest);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    // A failed scan gives empty needs so that the test can go on. A caller that expects nothing to
    // be needed would accept that, so it is the EXPECT above that makes the test fail.
    return s ? missing_files(manifest, *s, {}) : PublishNeeds{};
  }

  TestDir dir;
  fs::path root;
  FileHashCache cache;
};

TEST_F(OpenScan, AnEmptyManifestListsTheFolderAndHashesNothing) {
  put("images/a.png", "a");
  put("uploads/skip.bin", "s");
  auto s = scan({});
  ASSERT_TRUE(s);
  std::vector<std::string> paths;
  for (const auto& [p, f] : s->files) paths.push_back(p);
  // uploads/skip.bin is left out, while the project file and the files under images and pages are
  // listed. Paths sort by byte, so the capital P of Plant.kdp comes before images.
  EXPECT_EQ(paths, (std::vector<std::string>{"Plant.kdp", "images/a.png", "pages/build.json"}));
  EXPECT_TRUE(s->sources.empty());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(OpenScan, AManifestEqualToTheFolderNeedsNothingAndAChangedOneNeedsItsFiles) {
  put("pages/www/app.json", "app");
  std::vector<ManifestEntry> same{entry("Plant.kdp", "project"), entry("pages/build.json", "{}"),
                                  entry("pages/www/app.json", "app")};
  auto n = needs(same);
  EXPECT_TRUE(n.need.empty());
  EXPECT_EQ(n.need_bytes, 0u);

  std::vector<ManifestEntry> changed = same;
  // The new content is wanted at two paths but asked for once, under the first of them, which
  // gives one need of 3 bytes, while remaining counts both entries. Pages/build.json is a path the
  // folder lacks, yet it is not needed, because its bytes are found in pages/build.json.
  changed[2] = entry("pages/www/app.json", "new");
  changed.push_back(entry("pages/copy.json", "new"));
  changed.push_back(entry("Pages/build.json", "{}"));  // no case folding: another path
  n = needs(changed);
  EXPECT_EQ(n.need, (std::vector<std::string>{"pages/www/app.json"}));
  EXPECT_EQ(n.need_bytes, 3u);
  EXPECT_EQ(n.remaining, 2u);
}

TEST_F(OpenScan, AMovedContentIsFoundInTheFolderByteOrderFirst) {
  put("pages/x.png", "same content");
  put("images/x.png", "same content");
  // Both texts are 12 bytes long, so size alone would make this file a candidate and only its
  // digest rules it out.
  put("pages/other.png", "other bytes!");  // same size, other content
  std::vector<ManifestEntry> manifest{entry("Plant.kdp", "project"), entry("pages/build.json", "{}"),
                                      entry("pages/img/moved.png", "same content")};
  auto s = scan(manifest);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->sources.size(), 1u);
  // Both x.png files hold the wanted bytes. images sorts before pages, so the choice does not
  // depend on the order in which the files were made or read.
  EXPECT_EQ(s->sources.begin()->second, "images/x.png");
  EXPECT_TRUE(missing_files(manifest, *s, {}).need.empty());
}

TEST_F(OpenScan, LinksMountsAndFifosAreRecordedButNeverEnteredOrOpened) {
  fs::create_directories(dir.path / "elsewhere");
  testing::write_file(dir.path / "elsewhere" / "a.png", "a");
  fs::create_directory_symlink(dir.path / "elsewhere", root / "images");
  fs::create_directory_symlink(dir.path / "elsewhere", root / "pages" / "media");
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan that opened it
  // could hang here.
  ASSERT_EQ(::mkfifo((root / "pages" / "pipe").c_str(), 0600), 0);
  put("pages/twice.png", "tw");
  // The second name lies outside the project folder, so walking the project cannot find it; only
  // the link count of the file tells that it is shared.
  fs::create_hard_link(root / "pages" / "twice.png", dir.path / "second-name");

  std::vector<ManifestEntry> manifest{entry("Plant.kdp", "project"), entry("pages/build.json", "{}"),
                                      entry("images/a.png", "a"), entry("pages/twice.png", "tw"),
                                      entry("pages/pipe", "")};
  auto s = scan(manifest);
  ASSERT_TRUE(s);
  for (const char* link : {"images", "pages/media", "pages/pipe"}) {
    ASSERT_TRUE(s->files.count(link)) << link;
    EXPECT_TRUE(s->files.at(link).not_regular) << link;
  }
  // images is itself a link, so nothing below it is recorded. The file behind it has exactly the
  // bytes the manifest wants and is needed all the same.
  EXPECT_FALSE(s->files.count("images/a.png"));
  EXPECT_FALSE(s->files.at("pages/twice.png").sha256);  // other names: never hashed
  // The needs come in manifest order, not byte order. The pipe is on the list although its entry
  // is empty: something that is not a regular file never counts as a match, even at size 0.
  EXPECT_EQ(missing_files(manifest, *s, {}).need,
            (std::vector<std::string>{"images/a.png", "pages/twice.png", "pages/pipe"}));
}

TEST_F(OpenScan, AProjectFileThatIsAFolderIsNotRegular) {
  fs::remove(root / "Plant.kdp");
  fs::create_directory(root / "Plant.kdp");
  auto s = scan({entry("Plant.kdp", "project")});
  ASSERT_TRUE(s);
  // The scan does not fail on this. It records the path as present but unusable, and the caller
  // decides what follows.
  EXPECT_TRUE(s->files.at("Plant.kdp").not_regular);
}

TEST_F(OpenScan, ThirtyTwoLevelsAreWalkedAndThirtyThreeAreTooDeep) {
  std::string rel = "pages";
  // pages is level 1 and the loop adds 31 more, which makes 32. One further folder makes 33 and
  // fails the scan, although the folders are empty and the manifest asks for nothing.
  for (int level = 2; level <= 32; ++level) rel += "/d";
  fs::create_directories(root / rel);
  EXPECT_TRUE(scan({}));
  fs::create_directories(root / (rel + "/d"));
  auto s = scan({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the project folder is too deep");
}

TEST_F(OpenScan, AHundredThousandEntriesAreTheMost) {
  // The project file and 99,999 files in pages; folders themselves are not recorded.
  fs::remove(root / "pages" / "build.json");
  // Together with Plant.kdp this makes exactly 100,000 recorded files. build.json had to go first,
  // or the count would be one too high.
  for (int i = 0; i < 99999; ++i) {
    UniqueFd fd(::open((root / "pages" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
  }
  auto fits = scan({});
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->files.size(), 100000u);
  // No file is added, so the folders alone go over the limit: it bounds the entries met on the
  // walk, not just the files recorded.
  fs::create_directories(root / "images" / "empty");
  auto over = scan({});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the project folder has too many files");
}

TEST_F(OpenScan, AFileRewrittenAtItsSizeWithItsTimePutBackIsHashedAgain) {
  put("pages/a.png", "old!");
  std::vector<ManifestEntry> manifest{entry("pages/a.png", "old!")};
  ASSERT_TRUE(needs(manifest).need.empty());
  struct stat before {};
  ASSERT_EQ(::stat((root / "pages" / "a.png").c_str(), &before), 0);

  // The two ways a file can change behind its name: rewritten in place, or replaced by another
  // file renamed over it. Both texts are 4 bytes long, so the size gives nothing away.
  for (bool same_inode : {true, false}) {
    if (same_inode) {
      put("pages/a.png", "new!");
    } else {
      testing::write_file(dir.path / "tmp.png", "new!");
      fs::rename(dir.path / "tmp.png", root / "pages" / "a.png");
    }
    // utimensat sets the access and modification times, but the change time moves to the present
    // and cannot be set this way. A cache that compared only size and modification time would hand
    // out the digest of the old bytes.
    timespec times[2] = {before.st_atim, before.st_mtim};  // as touch -r puts them back
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "pages" / "a.png").c_str(), times, 0), 0);
    EXPECT_EQ(needs(manifest).need, std::vector<std::string>{"pages/a.png"}) << same_inode;
    // Puts the first content back, has it hashed into the cache and takes its new times, so the
    // second round starts from the same position as the first.
    put("pages/a.png", "old!");
    ASSERT_TRUE(needs(manifest).need.empty());
    ASSERT_EQ(::stat((root / "pages" / "a.png").c_str(), &before), 0);
  }
}

// Enough bytes that several threads hash at once: every file gets the digest one thread would give it, and
// the files that cannot be hashed, or are listed twice, come out as they would one after the other.
TEST_F(OpenScan, ManyFilesHashedAtOnceGiveWhatOneThreadGives) {
  constexpr int count = 48;
  constexpr std::size_t size = 256 * 1024;
  // 48 files of 256 KiB are 12,582,912 bytes. At or below the threshold the test would still pass
  // but no longer show that hashing on several threads works.
  static_assert(count * size > scan_hash_beside_bytes);
  std::vector<ManifestEntry> manifest;
  std::vector<std::string> changed;  // in manifest order
  for (int i = 0; i < count; ++i) {
    const std::string rel = "images/" + std::to_string(i) + ".png";
    std::string bytes(size, static_cast<char>('a' + i % 26));
    // Files 26 apart share their fill letter and would be identical without the path at the front.
    // A file could then serve as the source of another one's content and hide a wrong digest. The
    // size stays the same.
    bytes.replace(0, rel.size(), rel);
    put(rel, bytes);
    // Flips a bit only in the copy that goes into the manifest. The file was written above and
    // keeps its bytes, so its digest cannot match the entry.
    if (i % 5 == 0) bytes[size - 1] ^= 1;  // same size, other content: needed
    // images/3.png gets another name below: never hashed, so needed whatever it holds.
    if (i % 5 == 0 || i == 3) changed.push_back(rel);
    manifest.push_back(entry(rel, bytes));
    if (i == 7) manifest.push_back(manifest.back());  // the same path twice
  }
  fs::create_hard_link(root / "images" / "3.png", dir.path / "other-name.png");

  auto s = scan(manifest);
  ASSERT_TRUE(s) << s.error().text();
  for (int i = 0; i < count; ++i) {
    const std::string rel = "images/" + std::to_string(i) + ".png";
    const ScannedFile& file = s->files.at(rel);
    if (i == 3) {
      EXPECT_FALSE(file.sha256);
    } else {
      ASSERT_TRUE(file.sha256) << rel;
      EXPECT_EQ(*file.sha256, sha256_hex(testing::read_file(root / rel))) << rel;
    }
  }
  EXPECT_EQ(missing_files(manifest, *s, {}).need, changed);
  // 47 digests: images/3.png is never hashed because of its second name, and images/7.png has one
  // cache entry although the manifest lists it twice. The two files of SetUp are not in this
  // manifest, so they are not hashed.
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(count - 1));
  // Again from the cache alone.
  auto again = scan(manifest);
  ASSERT_TRUE(again);
  EXPECT_EQ(missing_files(manifest, *again, {}).need, changed);
}

TEST_F(OpenScan, TheRecheckDropsGoneFilesAndRehashesChangedOnes) {
  put("pages/a.png", "aaaa");
  put("pages/b.png", "bbbb");
  std::vector<ManifestEntry> manifest{entry("pages/a.png", "aaaa"), entry("pages/b.png", "bbbb")};
  auto s = scan(manifest);
  ASSERT_TRUE(s);
  ASSERT_TRUE(missing_files(manifest, *s, {}).need.empty());
  // Both changes come after the scan, whose result still says that nothing is needed. BBBB has the
  // size of bbbb, so the size cannot show the change.
  fs::remove(root / "pages" / "a.png");
  put("pages/b.png", "BBBB");
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Works on the scan result in place: a file that is gone loses its record, and a changed one
  // gets its new digest, so missing_files can be asked again without another walk.
  refresh_unchanged_files(cache, "KDP_x", fd.get(), manifest, *s, {});
  EXPECT_FALSE(s->files.count("pages/a.png"));
  EXPECT_EQ(s->files.at("pages/b.png").sha256, sha256_hex("BBBB"));
  EXPECT_EQ(missing_files(manifest, *s, {}).need, (std::vector<std::string>{"pages/a.png", "pages/b.png"}));
  // What was uploaded is neither re-checked nor needed.
  EXPECT_EQ(missing_files(manifest, *s, {manifest[0].sha256}).need, std::vector<std::string>{"pages/b.png"});
}

TEST(PublishNeedsRules, SharedContentsCountOnceAndTheSpaceMarginSaturates) {
  FolderScan empty;
  std::vector<ManifestEntry> manifest{{"pages/a", 5, std::string(64, 'a')}, {"pages/b", 5, std::string(64, 'a')}};
  auto n = missing_files(manifest, empty, {});
  EXPECT_EQ(n.need, std::vector<std::string>{"pages/a"});
  EXPECT_EQ(n.need_bytes, 5u);
  EXPECT_EQ(n.remaining, 2u);

  // A margin of 1 GiB must stay free beyond the needed bytes: for 10 bytes, gib + 10 is just
  // enough and gib + 9 is not. Unknown free space never blocks. In the last case a wrapping sum
  // would come to gib - 6 and look easily met; held at UINT64_MAX it is one more than the free
  // space.
  const std::uint64_t gib = 1073741824;
  EXPECT_FALSE(lacks_space_for(std::nullopt, UINT64_MAX));
  EXPECT_FALSE(lacks_space_for(gib + 10, 10));
  EXPECT_TRUE(lacks_space_for(gib + 9, 10));
  EXPECT_TRUE(lacks_space_for(UINT64_MAX - 1, UINT64_MAX - 5));
}

}  // namespace
}  // namespace kd::manager
