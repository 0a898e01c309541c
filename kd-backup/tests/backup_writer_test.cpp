// The archive writer, read back by the test-only reader: sizes, header bytes, framing, digests, chunks.
#include "kd/backup/backup_writer.hpp"

#include "archive_reader.hpp"
#include "kd/hex.hpp"
#include "memory_output.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace kd::backup {
namespace {

using testing::MemoryOutput;
using testing::read_archive;

// Drives the archive writer against an output in memory and reads the bytes back with a separate
// reader. Each archive follows one path: create writes the header and the manifest record,
// begin_entry, write_entry_data and end_entry add one entry at a time, and finish closes with the
// trailer. With a password the same body is cut into chunks that carry a tag and a last-chunk
// flag. The tests compare sizes, flags, digests and error texts, and check which failures leave
// the output untouched.
const std::string password = "correct horse";

BackupManifest manifest() {
  BackupManifest m;
  m.createdAt = "2026-01-02T03:04:05Z";
  m.projectUuid = "KDP_0f8fad5b_d9cb_469f_a165_70867728950e";
  m.projectName = "line";
  m.parts = {BackupPart::folder};
  return m;
}

// The name is given relative to the project folder; the prefix is added here. Table and columns
// stay empty, as they belong to table entries.
BackupEntryHeader file_header(std::string name) {
  return {"folder/" + std::move(name), EntryKind::file, BackupPart::folder, EntryDb::none, {}, {}};
}

// The span only borrows the characters, so the string behind it must live until the call that uses
// the span has returned.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An archive of one file entry holding `data`.
std::vector<std::uint8_t> archive_of(std::string_view data, const std::optional<std::string>& pw) {
  MemoryOutput out;
  auto w = BackupWriter::create(out, pw, manifest());
  // EXPECT is used because the ASSERT macros return without a value and so do not fit a function
  // that returns the bytes.
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->begin_entry(file_header("line.kdp")));
  EXPECT_TRUE((*w)->write_entry_data(bytes_of(data)));
  EXPECT_TRUE((*w)->end_entry(std::nullopt));
  EXPECT_TRUE((*w)->finish({}));
  return out.bytes;
}

// Computes the digest directly with OpenSSL, so the values in the trailer are compared with a
// result the writer had no part in.
std::string sha256_hex(std::string_view s) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return kd::to_hex(std::span<const std::uint8_t>(d, 32));
}

// The data length that gives a plaintext body of exactly `body` bytes.
std::size_t data_length_for_body(std::size_t body) {
  // The framing is not a fixed size, since the trailer holds the byte count in decimal, so the
  // length is found by trying. Say the framing adds 400 bytes for a body of 1000: got is 1400 and
  // data becomes 600. Its count has one digit fewer, got is 999, and data = 601 then fits.
  std::size_t data = body;
  for (int i = 0; i < 20; ++i) {
    const std::size_t got = archive_of(std::string(data, 'x'), std::nullopt).size() - plain_header_size;
    if (got == body) return data;
    data = data + body - got;
  }
  ADD_FAILURE() << "no data length gives a body of " << body;
  return 0;
}

TEST(BackupWriter, PlainArchiveIsHeaderAndBody) {
  const std::string data = "project file bytes";
  auto bytes = archive_of(data, std::nullopt);
  auto read = read_archive(bytes, std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(bytes.size(), plain_header_size + read->body.size());
  // The explicit length 11 is needed because the literal contains zero bytes, where a plain string
  // constructor would stop.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), std::string("KDBACKUP\x00\x01\x00", 11));
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].data, data);
  EXPECT_EQ(testing::trailer_member(*read, 0, "sha256")->as_string(), sha256_hex(data));
  EXPECT_EQ(testing::trailer_member(*read, 0, "rows"), nullptr);
  EXPECT_EQ(read->trailer.find("skipped")->as_array().size(), 0u);
  // The body starts with the manifest record: type 1, its length, the JSON.
  const std::string json = *encode_manifest_json(manifest());
  // The length takes four bytes, highest first. The upper two are written as zero here, so this
  // check fits a manifest of less than 65,536 bytes.
  EXPECT_EQ(read->body.substr(0, 5 + json.size()),
            std::string("\x01\x00\x00", 3) + char(json.size() >> 8) + char(json.size() & 0xff) + json);
}

TEST(BackupWriter, PiecesEmptyEntriesAndRowCounts) {
  MemoryOutput out;
  auto w = *BackupWriter::create(out, std::nullopt, manifest());
  ASSERT_TRUE(w->begin_entry(file_header("big")));
  ASSERT_TRUE(w->write_entry_data(bytes_of(std::string(600'000, 'a'))));
  // An empty write must not produce a data record; the list of pieces below would show an extra 0.
  ASSERT_TRUE(w->write_entry_data({}));
  ASSERT_TRUE(w->end_entry(std::nullopt));
  ASSERT_TRUE(w->begin_entry({"data/t", EntryKind::table, BackupPart::data, EntryDb::data, "t", std::vector<std::string>{"a"}}));
  // A table without rows still ends with a count, so its trailer entry has "rows":0, while the
  // file entry above has none.
  ASSERT_TRUE(w->end_entry(0));
  ASSERT_TRUE(w->finish({"pages/link"}));
  auto read = read_archive(out.bytes, std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  // One write is split into records of at most 262,144 bytes: 2 * 262,144 = 524,288, and 75,712
  // remain of the 600,000.
  EXPECT_EQ(read->entries[0].pieces, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
  EXPECT_TRUE(read->entries[1].pieces.empty());
  EXPECT_EQ(testing::trailer_member(*read, 1, "bytes")->as_uint(), 0u);
  EXPECT_EQ(testing::trailer_member(*read, 1, "sha256")->as_string(), sha256_hex(""));
  EXPECT_EQ(testing::trailer_member(*read, 1, "rows")->as_uint(), 0u);
  EXPECT_EQ(read->trailer.find("skipped")->as_array()[0].as_string(), "pages/link");
  EXPECT_EQ(w->index().size(), 2u);
  EXPECT_EQ(w->stream_sha256(), read->trailer.find("streamSha256")->as_string());
}

TEST(BackupWriter, EntryOrderErrors) {
  MemoryOutput out;
  auto w = *BackupWriter::create(out, std::nullopt, manifest());
  // Data and end need an open entry, and a new entry needs the previous one to be closed. Breaking
  // the order gives an error result.
  EXPECT_EQ(w->write_entry_data(bytes_of("x")).error().text(), "internal: no entry");
  EXPECT_EQ(w->end_entry(std::nullopt).error().text(), "internal: no entry");
  ASSERT_TRUE(w->begin_entry(file_header("a")));
  EXPECT_EQ(w->begin_entry(file_header("b")).error().text(), "internal: entry not finished");
}

TEST(BackupWriter, RecordLimitHoldsForTheTrailerToo) {
  MemoryOutput out;
  auto w = *BackupWriter::create(out, std::nullopt, manifest());
  EXPECT_TRUE(w->write_record(RecordType::entry_header, std::string(max_record_payload, ' '), false));
  // The size is taken after the largest allowed record. The record one byte longer must be refused
  // before any of its bytes, even its type and length, reach the output.
  const std::size_t before = out.bytes.size();
  auto too_large = w->write_record(RecordType::entry_header, std::string(max_record_payload + 1, ' '), false);
  EXPECT_EQ(too_large.error().text(), "A backup record is too large");
  EXPECT_EQ(out.bytes.size(), before);

  MemoryOutput out2;
  auto w2 = *BackupWriter::create(out2, std::nullopt, manifest());
  // The entries are empty, so the size comes from the trailer alone: about 135 bytes for each
  // name, count and 64-digit digest, some 1.6 million bytes in total. Each entry passes by itself
  // and the limit is met only in finish.
  for (int i = 0; i < 12'000; ++i) {
    ASSERT_TRUE(w2->begin_entry(file_header("pages/" + std::string(20, 'n') + std::to_string(i))));
    ASSERT_TRUE(w2->end_entry(std::nullopt));
  }
  EXPECT_EQ(w2->finish({}).error().text(), "A backup record is too large");
}

TEST(BackupWriter, PasswordAndRandomFailuresWriteNothing) {
  struct Case {
    std::string pw;
    RandomSource random;
    std::string error;
  };
  // The first two rows have a working random source, so only the length can fail; the last has a
  // valid password, so only the random source can.
  const Case cases[] = {
      {std::string(7, 'p'), system_random, "The backup password must be 8 to 1024 characters long"},
      {std::string(1025, 'p'), system_random, "The backup password must be 8 to 1024 characters long"},
      {password, [](std::span<std::uint8_t>) { return false; }, "No random numbers available"},
  };
  for (const Case& c : cases) {
    MemoryOutput out;
    auto w = BackupWriter::create(out, c.pw, manifest(), c.random);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.error);
    // Both checks have to come before the first write, or a refused backup would leave part of a
    // header behind.
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(BackupWriter, OutputFailureIsAnIoError) {
  MemoryOutput out;
  auto w = *BackupWriter::create(out, std::nullopt, manifest());
  // The limit is set to what create has already written, so the next write, the entry header, is
  // the first to fail.
  out.fail_after = out.bytes.size();
  auto r = w->begin_entry(file_header("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BackupErrorKind::Io);
  EXPECT_EQ(r.error().text(), "Cannot read or write the backup file (No space left on device (os error 28))");

  MemoryOutput none;
  // With no room at all, create itself fails, because it writes the header and the manifest.
  none.fail_after = 0;
  EXPECT_EQ(BackupWriter::create(none, std::nullopt, manifest()).error().kind(), BackupErrorKind::Io);
}

TEST(BackupWriter, EncryptedArchiveHeaderSizeAndTampering) {
  std::string euro8;
  for (int i = 0; i < 8; ++i) euro8 += "\xe2\x82\xac";
  // Three chunks of data and 100 bytes; the records around the data lengthen the body further, so
  // the fourth chunk is a short one.
  const std::string data(3 * chunk_size + 100, 'd');
  auto bytes = archive_of(data, password);
  auto read = read_archive(bytes, password);
  ASSERT_TRUE(read) << read.error().text();
  const std::size_t n = read->body.size();
  // The division rounds up, as a short last chunk carries a full tag too.
  EXPECT_EQ(bytes.size(), encrypted_header_size + n + gcm_tag_size * ((n + chunk_size - 1) / chunk_size));
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 20), std::string("\x00\x01\x01\x11\x00\x00\x00\x08\x00\x00\x00\x01", 12));
  EXPECT_EQ(read->chunk_flags, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(read->entries[0].data, data);

  EXPECT_EQ(read_archive(bytes, std::nullopt).error().text(), "This backup file is protected with a password");
  const std::string wrong = "The password is wrong, or the backup file was changed";
  // The eight euro signs have an allowed length, so this fails on the key and not on the length
  // check.
  EXPECT_EQ(read_archive(bytes, euro8).error().text(), wrong);
  // The positions cover the header, the first chunk with its tag, and the final byte. Each round
  // flips one bit in a fresh copy, and a changed header must fail just like changed data.
  for (std::size_t at : {std::size_t{20}, std::size_t{51}, std::size_t{52}, std::size_t{58}, std::size_t{59},
                         encrypted_header_size + chunk_size + 3, bytes.size() - 1}) {
    SCOPED_TRACE(at);
    auto changed = bytes;
    changed[at] ^= 0x01;
    EXPECT_EQ(read_archive(changed, password).error().text(), wrong);
  }
  for (std::size_t cut : {std::size_t{1}, gcm_tag_size + 100 + 1, gcm_tag_size + 101}) {
    SCOPED_TRACE(cut);
    std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(read_archive(shorter, password).error().text(), wrong);
  }
  // A whole chunk cut at the end leaves a last chunk flagged 0.
  std::vector<std::uint8_t> chunk_less(bytes.begin(), bytes.begin() + encrypted_header_size + 3 * (chunk_size + gcm_tag_size));
  EXPECT_EQ(read_archive(chunk_less, password).error().text(), wrong);

  auto again = archive_of(data, password);
  // Bytes 20 to 51 must differ between two archives of the same data and password, so they have to
  // be drawn anew for each archive.
  EXPECT_NE(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 52),
            std::vector<std::uint8_t>(again.begin() + 20, again.begin() + 52));
}

TEST(BackupWriter, ChunkEdges) {
  struct Case {
    std::size_t body;
    std::vector<bool> flags;
  };
  // A body that fills its last chunk exactly gets no empty chunk after it: 2 * chunk_size gives
  // two flags, not three. A full chunk can therefore be sealed only when it is known whether more
  // data follows.
  const Case cases[] = {
      {chunk_size, {true}},
      {chunk_size + 1, {false, true}},
      {2 * chunk_size, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The length is measured on archives without a password; the body size check below confirms
    // that encryption leaves the body length unchanged.
    const std::size_t data = data_length_for_body(c.body);
    auto bytes = archive_of(std::string(data, 'x'), password);
    EXPECT_EQ(bytes.size(), encrypted_header_size + c.body + gcm_tag_size * c.flags.size());
    auto read = read_archive(bytes, password);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->body.size(), c.body);
    EXPECT_EQ(read->chunk_flags, c.flags);
  }
}

TEST(ChunkCipher, ChunkNumbersStopBeforeTheLast) {
  BackupKey key;
  const std::array<std::uint8_t, nonce_prefix_size> prefix{};
  const std::array<std::uint8_t, encrypted_header_size> header{};
  // The last argument sets the first chunk number, so the limit is reached after one chunk instead
  // of a huge amount of data.
  auto cipher = ChunkCipher::create(key, prefix, header, chunk_number_limit - 1);
  ASSERT_TRUE(cipher);
  std::array<std::uint8_t, 4> chunk{};
  std::array<std::uint8_t, gcm_tag_size> tag{};
  EXPECT_TRUE(cipher->encrypt(chunk, false, tag));
  // Marking the chunk as the last one does not gain an extra number; it is refused all the same.
  auto r = cipher->encrypt(chunk, true, tag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The backup is too large");
}

}  // namespace
}  // namespace kd::backup
