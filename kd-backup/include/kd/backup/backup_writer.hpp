// Writes one backup archive: header, manifest, entries cut into pieces, trailer, with the stream and entry
// digests, and the 1 MiB GCM chunks of an encrypted archive.
#pragma once

#include "kd/backup/archive_format.hpp"
#include "kd/backup/backup_error.hpp"
#include "kd/backup/backup_output.hpp"
#include "kd/backup/chunk_cipher.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kd::backup {

// Fills the bytes from the system random number generator; false when it cannot.
using RandomSource = bool (*)(std::span<std::uint8_t> out);
bool system_random(std::span<std::uint8_t> out);

class BackupWriter {
 public:
  // Writes the header (and, with a password, derives the key) and the manifest record. Nothing reaches the
  // output when the password length or the random numbers fail.
  static Result<std::unique_ptr<BackupWriter>, BackupError> create(BackupOutput& output,
                                                                   std::optional<std::string_view> password,
                                                                   const BackupManifest& manifest,
                                                                   RandomSource random = system_random);
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  Result<void, BackupError> begin_entry(const BackupEntryHeader& header);
  // Cut into pieces of at most 262,144 bytes; no data writes nothing.
  Result<void, BackupError> write_entry_data(std::span<const std::uint8_t> bytes);
  // Rows for table entries, none for files.
  Result<void, BackupError> end_entry(std::optional<std::uint64_t> rows);
  // Trailer, last chunk, flush of the output. The writer is not used afterwards.
  Result<void, BackupError> finish(const std::vector<std::string>& skipped);

  const std::vector<BackupTrailerEntry>& index() const { return index_; }
  // After finish: the stream digest as 64 lower-case hex digits.
  const std::string& stream_sha256() const { return stream_sha256_; }

  // One record: type, 4-byte length, payload; a payload above 1 MiB is "A backup record is too large".
  Result<void, BackupError> write_record(RecordType type, std::string_view payload, bool hashed);

 private:
  struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  using Digest = std::unique_ptr<EVP_MD_CTX, MdFree>;
  struct OpenEntry {
    std::string name;
    Digest sha;
    std::uint64_t bytes = 0;
  };

  explicit BackupWriter(BackupOutput& output);
  Result<void, BackupError> sink_write(std::span<const std::uint8_t> bytes, bool hashed);
  Result<void, BackupError> write_chunk(bool last);

  BackupOutput& output_;
  Digest stream_;
  std::optional<ChunkCipher> cipher_;
  std::vector<std::uint8_t> chunk_;  // plaintext of the chunk being filled, tag room at its end
  std::size_t chunk_fill_ = 0;
  std::optional<OpenEntry> entry_;
  std::vector<BackupTrailerEntry> index_;
  std::string stream_sha256_;
};

}  // namespace kd::backup
