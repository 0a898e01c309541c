// The version record: its exact text, the strict reader, what reads as no record, the initial record, the
// writers' rules and read-modify-writes from many threads under the one lock.
#include "versions/record.hpp"
#include "versions/record_writers.hpp"
#include "versions/version_record_lock.hpp"
#include "log_capture.hpp"
#include "test_dir.hpp"

#include "kd/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace kd::manager {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TestDir;
using testing::write_file;
namespace fs = std::filesystem;

// The record is tested at three levels: as text through version_record_text and
// parse_version_record, as a file through the read, load and write functions, and through the
// writers that read the previous record, decide and write under one lock. Most checks read the
// file back after a writer has run, because a returned record does not prove that it reached the
// disk. A first record has seq 0 and each new one adds 1, so the seq also counts how many records
// were made. The three hashes are well formed and differ, which lets a test tell which build a
// field came from.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');
const std::string hash_c(64, 'c');

// The members go in just before the closing brace, so they must be empty or begin with a comma.
// Passing a key that is already in the fixed part produces a repeated key, which one case below
// relies on.
std::string record_json(std::string_view members) {
  return "{\"seq\":3,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":5,\"kind\":\"publish\"" + std::string(members) + "}";
}

TEST(VersionRecord, TextHasAllNineKeysInOrder) {
  VersionRecord r;
  r.seq = 7;
  r.kdp_sha256 = hash_a;
  r.built_at = "2025-01-02T03:04:05Z";
  // The time is signed, and a negative value has to survive both writing and reading.
  r.published_at_ms = -12;
  r.published_by = KeyRef{"k1", "Laptop"};
  r.kind = PublishKind::rollback;
  r.content_seq = 4;
  auto text = version_record_text(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"seq\": 7,\n  \"kdpSha256\": \"" + hash_a +
                       "\",\n  \"builtAt\": \"2025-01-02T03:04:05Z\",\n  \"publishedAtMs\": -12,\n"
                       "  \"publishedBy\": {\n    \"keyId\": \"k1\",\n    \"keyName\": \"Laptop\"\n  },\n"
                       "  \"kind\": \"rollback\",\n  \"note\": null,\n  \"folderSha256\": null,\n  \"contentSeq\": 4\n}");
  // note and folderSha256 were left unset and are written as null, so this round trip also shows
  // that null reads back as unset.
  auto back = parse_version_record(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// Optional keys may be absent or null, but unknown and repeated keys, wrong types and text after
// the object make the whole record invalid. White space at the end is allowed, and the size test
// below depends on that for its padding.
TEST(VersionRecord, StrictReader) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"minimal", record_json(""), true},
      {"optional nulls", record_json(",\"builtAt\":null,\"publishedBy\":null,\"note\":null,\"contentSeq\":null"), true},
      {"unknown key", record_json(",\"extra\":1"), false},
      {"repeated key", record_json(",\"seq\":4"), false},
      {"missing kind", "{\"seq\":3,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":5}", false},
      {"fractional seq", "{\"seq\":1.5,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":5,\"kind\":\"local\"}", false},
      {"negative seq", "{\"seq\":-1,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":5,\"kind\":\"local\"}", false},
      {"negative contentSeq", record_json(",\"contentSeq\":-2"), false},
      {"kind with a capital", "{\"seq\":3,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":5,\"kind\":\"Local\"}", false},
      {"upper-case hash", "{\"seq\":3,\"kdpSha256\":\"" + std::string(64, 'A') + "\",\"publishedAtMs\":5,\"kind\":\"local\"}",
       false},
      {"short hash", "{\"seq\":3,\"kdpSha256\":\"abc\",\"publishedAtMs\":5,\"kind\":\"local\"}", false},
      {"key ref with an extra key", record_json(",\"publishedBy\":{\"keyId\":\"a\",\"keyName\":\"b\",\"x\":1}"), false},
      {"key ref without its name", record_json(",\"publishedBy\":{\"keyId\":\"a\"}"), false},
      {"note of the wrong type", record_json(",\"note\":5"), false},
      {"trailing text", record_json("") + " x", false},
      {"trailing white space", record_json("") + " \n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_record(c.text).has_value(), c.valid) << c.what;
}

// load_version_record distinguishes a successful answer of no record from a read error. The cases
// here are all of the first kind, so value() must be available and hold nullopt.
TEST(VersionRecord, WhatReadsAsNoRecord) {
  TestDir dir;
  const fs::path file = ProjectStateDir(dir.path).version_record();
  EXPECT_EQ(load_version_record(dir.path).value(), std::nullopt) << "missing";

  // Exactly 64 KiB is read; one byte more is no record.
  std::string text = record_json("");
  // The record itself is 123 bytes, so 65413 spaces bring it to exactly 65536. Spaces keep the
  // text valid, which leaves the size as the only reason for a refusal.
  text.append(version_record_size_limit - text.size(), ' ');
  write_file(file, text);
  EXPECT_TRUE(read_version_record(dir.path).has_value());
  write_file(file, text + " ");
  EXPECT_FALSE(read_version_record(dir.path).has_value());
  // A whole record with anything after a NUL byte is no record.
  write_file(file, record_json("") + '\0' + "not json");
  // The part before the NUL is a complete record, so a reader that stopped at the NUL as in a C
  // string would wrongly accept it.
  EXPECT_EQ(load_version_record(dir.path).value(), std::nullopt) << "bytes after a NUL";

  fs::remove(file);
  // The target holds a valid record, so it is the link that is turned down and not the content.
  write_file(dir / "target.json", record_json(""));
  fs::create_symlink(dir / "target.json", file);
  EXPECT_EQ(load_version_record(dir.path).value(), std::nullopt) << "a link";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_version_record(dir.path).value(), std::nullopt) << "a folder";
  fs::remove(file);
  // There is no writer, so an ordinary blocking open for reading would never return and the test
  // would hang.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_version_record(dir.path).value(), std::nullopt) << "a FIFO";
}

TEST(VersionRecord, EnsureWritesAnInitialRecordOnlyWhenThereIsNone) {
  TestDir dir;
  // This folder does not exist yet. The first ensure call has to create it, and the read below
  // proves that the record reached the disk.
  const fs::path state = dir / "KDP_x";
  auto first = ensure_version_record_locked(state, hash_a, std::string("b1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->kind, PublishKind::initial);
  EXPECT_EQ(first->built_at, "b1");
  EXPECT_FALSE(first->published_by || first->note || first->content_seq || first->folder_sha256);
  EXPECT_EQ(read_version_record(state), *first);

  auto again = ensure_version_record_locked(state, hash_b, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "an existing record is returned, the arguments unused";

  // Invalid content is replaced by a new initial record.
  write_file(ProjectStateDir(state).version_record(), "{");
  // Unlike the call before it, this one uses its arguments, because content that cannot be parsed
  // counts as no record.
  auto replaced = ensure_version_record_locked(state, hash_b, std::nullopt);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->kdp_sha256, hash_b);
  EXPECT_EQ(read_version_record(state)->kdp_sha256, hash_b);
}

// A read error and a missing record lead to different results. After a read error the content is
// unknown, so making an initial record could destroy a good one; with no record there is nothing
// to lose.
TEST(VersionRecord, AFileThatCannotBeReadIsNeverReplaced) {
  TestDir dir;
  // A state folder whose name is too long to open: a read error that is not "missing".
  const fs::path state = dir / std::string(300, 'n');
  LogCapture log;
  auto ensured = ensure_version_record_locked(state, hash_a, std::nullopt);
  EXPECT_FALSE(ensured);
  // The failure of this call is checked through its log line, which is why the capture is set up
  // before the calls.
  record_running_version(state, hash_a, std::nullopt);
  EXPECT_NE(log.get().find("Cannot read the publish version record (File name too long (os error 36))"),
            std::string::npos)
      << log.get();

  // A state folder that is a file: there is no record, and the initial one cannot be written.
  write_file(dir / "KDP_file", "x");
  auto initial = ensure_version_record_locked(dir / "KDP_file", hash_a, std::nullopt);
  // A failed write is only logged as a warning. The caller still gets the initial record in memory
  // and can carry on with it.
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->seq, 0u);
  EXPECT_NE(log.get().find("WARN Cannot write the publish version record ("), std::string::npos) << log.get();
}

// The reader accepts a record without the optional keys, and the writer then fills them all in, so
// a read followed by a write makes the file complete without changing its meaning.
TEST(VersionRecord, MissingOptionalKeysAreWrittenBackAsNull) {
  TestDir dir;
  write_file(ProjectStateDir(dir.path).version_record(),
             "{\"seq\":3,\"kdpSha256\":\"" + hash_a + "\",\"publishedAtMs\":-5,\"kind\":\"local\"}");
  auto r = read_version_record(dir.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->published_at_ms, -5);
  ASSERT_TRUE(write_version_record(dir.path, *r));
  std::string text = read_file(ProjectStateDir(dir.path).version_record());
  for (const char* key : {"\"builtAt\": null", "\"publishedBy\": null", "\"note\": null", "\"folderSha256\": null",
                          "\"contentSeq\": null", "\"publishedAtMs\": -5"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // The text ends with the closing brace and has no final newline.
  EXPECT_NE(text.back(), '\n');
}

// Two hashes are followed through one record: kdp_sha256 is the build the record describes, and
// folder_sha256 is the build the project folder holds. They can differ while the Runtime runs
// something other than the folder's build. The steps build on each other, so their order matters.
TEST(VersionRecord, FolderAndRunningVersions) {
  TestDir dir;
  const fs::path state = dir.path;
  record_folder_version(state, hash_a, std::string("t1"));
  auto r = read_version_record(state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 0u);
  EXPECT_EQ(r->folder_sha256, hash_a);

  // The hash already in folderSha256: nothing is written (the time stays).
  auto before = read_file(ProjectStateDir(state).version_record());
  // The comparison is of the file's full text, so even a rewrite with a newer time would be
  // noticed.
  record_folder_version(state, hash_a, std::string("t1"));
  EXPECT_EQ(read_file(ProjectStateDir(state).version_record()), before);

  // A Runtime that loaded another build: a local record, folderSha256 kept.
  record_running_version(state, hash_b, std::nullopt);
  r = read_version_record(state);
  // The record goes from seq 0 to 1 because hash_b is not the build it described.
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->kind, PublishKind::local);
  EXPECT_EQ(r->kdp_sha256, hash_b);
  EXPECT_EQ(r->folder_sha256, hash_a);
  record_running_version(state, hash_b, std::nullopt);
  EXPECT_EQ(read_version_record(state)->seq, 1u) << "the same build again writes nothing";

  // The folder now holds the record's build: the same record with folderSha256 set.
  record_folder_version(state, hash_b, std::nullopt);
  r = read_version_record(state);
  // The seq stays at 1: the build was already recorded by the running Runtime, and only the
  // folder's hash moves from hash_a to hash_b.
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->folder_sha256, hash_b);

  // A build no record describes: a local record with the next seq.
  record_folder_version(state, hash_c, std::string("t3"));
  r = read_version_record(state);
  // hash_c matches neither hash of the record, so this is a new build and the seq goes from 1 to
  // 2.
  EXPECT_EQ(r->seq, 2u);
  EXPECT_EQ(r->kdp_sha256, hash_c);
  EXPECT_EQ(r->built_at, "t3");
  EXPECT_EQ(r->folder_sha256, hash_c);

  // A malformed hash is ignored and leaves the record at seq 2.
  record_folder_version(state, "not a hash", std::nullopt);
  EXPECT_EQ(read_version_record(state)->seq, 2u);
}

TEST(VersionRecord, RollbackAndAppliedFolderRecords) {
  TestDir dir;
  const fs::path state = dir.path;
  record_folder_version(state, hash_a, std::nullopt);
  // Without a contentSeq the applied folder writes nothing.
  auto none = write_applied_folder_record(state, hash_a, std::nullopt);
  // Writing nothing is still a success: the result is valid and only its written member is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->written);

  // The final 0 ends up in content_seq. It is a real value and differs from an absent one, so code
  // that tested the number for being non-zero would lose it.
  auto rolled = write_rollback_version_record(state, hash_a, KeyRef{"id", "name"}, RollbackVersion{hash_b, "t", 0});
  ASSERT_TRUE(rolled);
  ASSERT_TRUE(rolled->written);
  EXPECT_EQ(rolled->previous.seq, 0u);
  EXPECT_EQ(rolled->written->seq, 1u);
  EXPECT_EQ(rolled->written->kind, PublishKind::rollback);
  EXPECT_EQ(rolled->written->folder_sha256, hash_a);
  EXPECT_EQ(rolled->written->content_seq, 0u);
  EXPECT_EQ(rolled->written->content_sequence(), 0u);

  // The same function that wrote nothing before now adds a record, because the rollback left a
  // content_seq. The new local record drops it again.
  auto applied = write_applied_folder_record(state, hash_c, std::string("b"));
  ASSERT_TRUE(applied && applied->written);
  EXPECT_EQ(applied->written->seq, 2u);
  EXPECT_EQ(applied->written->kind, PublishKind::local);
  EXPECT_EQ(applied->written->folder_sha256, hash_c);
  EXPECT_FALSE(applied->written->content_seq);
  // The returned record and the one on disk must be equal in every field.
  EXPECT_EQ(*read_version_record(state), *applied->written);
}

TEST(VersionRecord, PublishInfoShowsCutAndCleanTexts) {
  VersionRecord r;
  r.seq = 9;
  r.kdp_sha256 = hash_a;
  r.kind = PublishKind::publish;
  r.published_at_ms = 77;
  // The tab is shown as a space, and the name is cut to 64 characters: 12 for "Work Laptop " with
  // its space, then 52 of the 100 letters.
  r.published_by = KeyRef{"id", "Work\tLaptop " + std::string(100, 'k')};
  r.note = std::string(600, 'n');
  PublishInfo info = publish_info_of(r);
  EXPECT_EQ(info.seq, 9u);
  EXPECT_EQ(info.kind, "publish");
  EXPECT_EQ(info.at_ms, 77);
  EXPECT_EQ(info.by, "Work Laptop " + std::string(52, 'k'));
  EXPECT_EQ(info.note->size(), 500u);
  r.note = "\xC2\x85\xC3\xA9" + std::string(499, 'x');  // NEL (a C1 control) and a two-byte letter
  // The limit counts characters and not bytes. The note has 501 characters, the control character
  // becomes a space, and 1 + 1 + 498 gives 500 characters in 501 bytes. A cut by bytes would lose
  // one more letter.
  EXPECT_EQ(publish_info_of(r).note, " \xC3\xA9" + std::string(498, 'x'));

  TestDir dir;
  EXPECT_EQ(publish_info_for_status(dir.path), std::nullopt);
  ASSERT_TRUE(write_version_record(dir.path, r));
  EXPECT_EQ(publish_info_for_status(dir.path)->seq, 9u);
}

TEST(VersionRecord, ConcurrentReadModifyWritesLoseNothing) {
  TestDir dir;
  constexpr int threads = 8;
  constexpr int writes = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < writes; ++i) {
        // Every write names a build the record does not hold, so every one must add a record.
        char hash[65];
        // Two digits for the thread and 62 for the round give 64 hex digits, and the array has one
        // more place for the final NUL. Thread 3 in round 10 gives 03, sixty zeros and 0a, so no
        // two writes share a hash.
        std::snprintf(hash, sizeof hash, "%02x%062x", t, i);
        record_running_version(dir.path, hash, std::nullopt);
      }
    });
  }
  for (auto& th : pool) th.join();
  auto r = read_version_record(dir.path);
  ASSERT_TRUE(r);
  // There are 8 * 25 = 200 writes. The first makes seq 0 and the other 199 add one each, so a lost
  // update would end below 199.
  EXPECT_EQ(r->seq, static_cast<std::uint64_t>(threads * writes - 1)) << "the first write made the initial record";
}

TEST(VersionRecord, TheLockIsHeldForTheWholeReadModifyWrite) {
  TestDir dir;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  auto writer = [&](const fs::path& state, const std::string& hash) {
    for (int i = 0; i < 20; ++i) {
      // The values in braces describe the initial record if the project has none. The callback
      // still runs on that record, so the first call already ends at seq 1 and twenty calls end at
      // 20.
      auto change = change_version_record(state, {hash, std::nullopt, std::nullopt},
                                          [&](const VersionRecord& previous) -> std::optional<VersionRecord> {
                                            // exchange returns the earlier value, so true means
                                            // that another thread is inside its callback at this
                                            // moment.
                                            if (inside.exchange(true)) overlapped = true;
                                            // The pause keeps the callback open long enough for
                                            // the other thread to run into it if the lock did not
                                            // cover the callback.
                                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                                            inside = false;
                                            // A record is returned every time, so the seq rises
                                            // even though the hash stays the same.
                                            return next_version_record(previous, PublishKind::local, hash);
                                          });
      ASSERT_TRUE(change);
    }
  };
  // Writers of two different projects: the lock is one for the whole process.
  std::thread a(writer, dir / "KDP_a", hash_a), b(writer, dir / "KDP_b", hash_b);
  a.join();
  b.join();
  // The two projects use different files, so locks per project would keep both records correct and
  // only this check would fail.
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(read_version_record(dir / "KDP_a")->seq, 20u);
  EXPECT_EQ(read_version_record(dir / "KDP_b")->seq, 20u);
}

}  // namespace
}  // namespace kd::manager
