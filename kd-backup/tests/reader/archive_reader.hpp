// Test-only: reads a backup archive by every rule a restoring client applies, with its own key derivation
// and decryption, so that the writer is checked against the format rather than against itself.
#pragma once

#include "kd/json_value.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kd::backup::testing {

struct ReadEntry {
  json::Value header;
  std::string data;
  std::vector<std::size_t> pieces;  // piece lengths in order
};

struct ReadArchive {
  std::uint8_t mode = 0;
  std::vector<std::uint8_t> header;
  std::vector<bool> chunk_flags;  // encrypted archives: the flag byte of each chunk's nonce
  std::string body;               // the plaintext body
  json::Value manifest;
  std::vector<ReadEntry> entries;
  json::Value trailer;
};

// The archive, or the reason it was refused: "not an archive of this format", "This backup file is
// protected with a password", "The password is wrong, or the backup file was changed", or a text starting
// "damaged: " for a body that breaks the framing or the digests.
Result<ReadArchive, ErrorText> read_archive(std::span<const std::uint8_t> file,
                                            const std::optional<std::string>& password);

Result<ReadArchive, ErrorText> read_archive_file(const std::string& path, const std::optional<std::string>& password);

// The trailer member of an entry ("bytes", "sha256", "rows", "name"), for assertions.
const json::Value* trailer_member(const ReadArchive& archive, std::size_t entry, std::string_view key);

}  // namespace kd::backup::testing
