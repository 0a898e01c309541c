// The archive writer.
#include "kd/backup/backup_writer.hpp"

#include "kd/backup/key_derivation.hpp"
#include "kd/hex.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace kd::backup {

namespace {

// Writes the archive as a stream: a header, the manifest record, the entries and a trailer record.
// Calls must follow the order create, then begin_entry, write_entry_data and end_entry for one
// entry at a time, then finish. Everything after the header passes through sink_write, which feeds
// the stream digest and then either writes directly or fills a chunk for the cipher. Each entry
// also has its own digest, and end_entry collects the results in index_ for the trailer. Numbers
// are stored with the most significant byte first.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

BackupError internal_error() { return BackupError::format("internal: entry not finished"); }

// Ends the digest, so the context takes no more data afterwards.
std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  return kd::to_hex(digest);
}

}  // namespace

bool system_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int, so a larger request is refused before the cast could change its
  // value.
  return out.size() <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void BackupWriter::MdFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

BackupWriter::BackupWriter(BackupOutput& output) : output_(output) {}

BackupWriter::~BackupWriter() {
  // A writer dropped before its finish leaves what it wrote in the output; the caller removes the file.
  (void)output_.flush();
}

Result<std::unique_ptr<BackupWriter>, BackupError> BackupWriter::create(BackupOutput& output,
                                                                         std::optional<std::string_view> password,
                                                                         const BackupManifest& manifest,
                                                                         RandomSource random) {
  std::vector<std::uint8_t> header(archive_magic.begin(), archive_magic.end());
  header.push_back(static_cast<std::uint8_t>(archive_version >> 8));
  header.push_back(static_cast<std::uint8_t>(archive_version));
  std::unique_ptr<BackupWriter> w(new BackupWriter(output));
  if (!password) {
    header.push_back(plain_mode);
  } else {
    // Checked before anything is written to the output.
    KD_CHECK(check_backup_password_length(*password));
    std::array<std::uint8_t, salt_size> salt{};
    std::array<std::uint8_t, nonce_prefix_size> prefix{};
    if (!random(salt) || !random(prefix)) return BackupError::io("No random numbers available");
    const ScryptParams params = archive_scrypt_params;
    header.push_back(encrypted_mode);
    header.push_back(params.log2n);
    header.resize(header.size() + 8);
    // The offsets are fixed: r at 12 and p at 16 are right only while magic, version, mode and
    // log2n take 12 bytes together. A change to the fields before them must move both.
    put_u32(header.data() + 12, params.r);
    put_u32(header.data() + 16, params.p);
    header.insert(header.end(), salt.begin(), salt.end());
    header.insert(header.end(), prefix.begin(), prefix.end());
    KD_TRY(BackupKey key, derive_backup_key(*password, salt, params));
    // The header must be complete here, since the cipher authenticates these bytes with each
    // chunk. The derived key is needed only for this call and is wiped at the end of the block.
    KD_TRY(auto cipher, ChunkCipher::create(key, prefix, header));
    w->cipher_.emplace(std::move(cipher));
    // Room for a full chunk with its tag right behind it.
    w->chunk_.resize(chunk_size + gcm_tag_size);
  }
  // The header is written directly: it stays readable without the password and is not part of the
  // stream digest.
  if (auto r = output.write(header); !r) return backup_io_error(r.error());
  w->stream_.reset(EVP_MD_CTX_new());
  if (!w->stream_ || EVP_DigestInit_ex(w->stream_.get(), kd::crypto::sha256(), nullptr) != 1) {
    return BackupError::format("internal: no digest");
  }
  auto json = encode_manifest_json(manifest);
  if (!json) return BackupError::format(json.error().text());
  KD_CHECK(w->write_record(RecordType::manifest, *json, true));
  return w;
}

Result<void, BackupError> BackupWriter::write_chunk(bool last) {
  // The tag follows the bytes actually filled, so a short last chunk has no padding. Encryption
  // happens in place and chunk_ holds ciphertext afterwards.
  auto tag = std::span<std::uint8_t, gcm_tag_size>(chunk_.data() + chunk_fill_, gcm_tag_size);
  KD_CHECK(cipher_->encrypt(std::span(chunk_.data(), chunk_fill_), last, tag));
  if (auto r = output_.write(std::span(chunk_.data(), chunk_fill_ + gcm_tag_size)); !r) return backup_io_error(r.error());
  chunk_fill_ = 0;
  return {};
}

Result<void, BackupError> BackupWriter::sink_write(std::span<const std::uint8_t> bytes, bool hashed) {
  // Hashing comes before encryption, so the digest covers the plain stream and does not depend on
  // whether a password was used.
  if (hashed) EVP_DigestUpdate(stream_.get(), bytes.data(), bytes.size());
  if (!cipher_) {
    if (auto r = output_.write(bytes); !r) return backup_io_error(r.error());
    return {};
  }
  while (!bytes.empty()) {
    // A full chunk waits for more bytes, so the chunk left at the end is never empty.
    if (chunk_fill_ == chunk_size) KD_CHECK(write_chunk(false));
    const std::size_t n = std::min(bytes.size(), chunk_size - chunk_fill_);
    std::copy_n(bytes.data(), n, chunk_.data() + chunk_fill_);
    chunk_fill_ += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<void, BackupError> BackupWriter::write_record(RecordType type, std::string_view payload, bool hashed) {
  if (payload.size() > max_record_payload) return BackupError::format("A backup record is too large");
  // A record starts with its type byte and four length bytes: a payload of 300 bytes has the
  // length 00 00 01 2C.
  std::array<std::uint8_t, 5> frame{static_cast<std::uint8_t>(type)};
  put_u32(frame.data() + 1, static_cast<std::uint32_t>(payload.size()));
  KD_CHECK(sink_write(frame, hashed));
  return sink_write(as_bytes(payload), hashed);
}

Result<void, BackupError> BackupWriter::begin_entry(const BackupEntryHeader& header) {
  if (entry_) return internal_error();
  auto json = encode_entry_header_json(header);
  if (!json) return BackupError::format(json.error().text());
  KD_CHECK(write_record(RecordType::entry_header, *json, true));
  OpenEntry e;
  e.name = header.name;
  e.sha.reset(EVP_MD_CTX_new());
  if (!e.sha || EVP_DigestInit_ex(e.sha.get(), kd::crypto::sha256(), nullptr) != 1)
    return BackupError::format("internal: no digest");
  // Set last, so an entry counts as open only when its header and digest are both ready.
  entry_.emplace(std::move(e));
  return {};
}

Result<void, BackupError> BackupWriter::write_entry_data(std::span<const std::uint8_t> bytes) {
  // A piece of length zero marks the end of an entry, so empty data must not be written as a
  // piece.
  if (bytes.empty()) return {};
  if (!entry_) return BackupError::format("internal: no entry");
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), max_piece_size);
    auto piece = bytes.first(n);
    // The entry digest and byte count cover the content alone, while the stream digest also takes
    // the lengths. For "abc" the entry has 3 bytes, and the stream gets 4 + 3, then 4 more for the
    // end marker.
    EVP_DigestUpdate(entry_->sha.get(), piece.data(), piece.size());
    entry_->bytes += n;
    std::array<std::uint8_t, 4> length{};
    put_u32(length.data(), static_cast<std::uint32_t>(n));
    KD_CHECK(sink_write(length, true));
    KD_CHECK(sink_write(piece, true));
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<void, BackupError> BackupWriter::end_entry(std::optional<std::uint64_t> rows) {
  if (!entry_) return BackupError::format("internal: no entry");
  OpenEntry e = std::move(*entry_);
  // The entry is closed before the marker is written, so it counts as closed even if that write
  // fails.
  entry_.reset();
  static constexpr std::array<std::uint8_t, 4> end_marker{};
  KD_CHECK(sink_write(end_marker, true));
  index_.push_back(BackupTrailerEntry{std::move(e.name), e.bytes, finish_hex(e.sha.get()), rows});
  return {};
}

Result<void, BackupError> BackupWriter::finish(const std::vector<std::string>& skipped) {
  if (entry_) return internal_error();
  // The stream digest is taken before the trailer, which contains it; that is why the trailer is
  // written with hashed set to false.
  stream_sha256_ = finish_hex(stream_.get());
  auto json = encode_trailer_json(index_, skipped, stream_sha256_);
  if (!json) return BackupError::format(json.error().text());
  KD_CHECK(write_record(RecordType::trailer, *json, false));
  if (cipher_) {
    // The trailer has just put bytes into the chunk, so it is not empty. This is the only chunk
    // with the last flag, by which a reader can tell a complete archive from one cut at a chunk
    // border.
    KD_CHECK(write_chunk(true));
    cipher_->wipe();
  }
  if (auto r = output_.flush(); !r) return backup_io_error(r.error());
  return {};
}

}  // namespace kd::backup
