// The test-only archive reader.
#include "archive_reader.hpp"

#include "kd/json_parse.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace kd::backup::testing {

namespace {

// Takes an archive apart with format numbers of its own, so a writer that departs from them fails
// the tests. read_archive checks the header and gets the body, either as it stands or through
// decrypt_body, then walks its records with read_record: a manifest, the entries with their
// pieces, and a trailer. Digests and sizes are collected along the way and compared with the
// trailer at the end. The first departure from the format ends the reading with an error.
constexpr std::string_view magic = "KDBACKUP";
constexpr std::size_t body_chunk = 1'048'576;
constexpr std::size_t tag_size = 16;
constexpr std::size_t max_payload = 1'048'576;
constexpr std::size_t max_piece = 262'144;

// Big-endian: the bytes 00 04 00 00 give 262,144. The caller has to make sure that four bytes are
// there. Widening before the shift keeps a high first byte from overflowing a signed int.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One text for a wrong password and for changed or shortened files, because a failed tag does not
// tell them apart.
ErrorText wrong_password() { return ErrorText::of("The password is wrong, or the backup file was changed"); }
ErrorText damaged(std::string what) { return ErrorText::of("damaged: " + what); }

// Lower case hex, as the trailer is compared as text: the byte 0xAF becomes "af".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

Result<std::string, ErrorText> decrypt_body(std::span<const std::uint8_t> file, const std::string& password,
                                            ReadArchive& out) {
  // Header layout: log2 of N at byte 11, r at 12, p at 16, the 32-byte salt at 20 and the 7-byte
  // nonce prefix at 52. The caller has checked that 59 bytes are present.
  const std::uint8_t* h = file.data();
  const unsigned log2n = h[11];
  const std::uint32_t r = get_u32(h + 12), p = get_u32(h + 16);
  // Checked before the shift and before scrypt, so the header cannot ask for more than about 4 GiB
  // (128 * 32 * 2^20).
  if (log2n == 0 || log2n > 20 || r == 0 || r > 32 || p == 0 || p > 16) return ErrorText::of("unsupported key derivation");
  const std::uint64_t n = 1ULL << log2n;
  unsigned char key[32];
  // OpenSSL refuses scrypt above its default memory limit unless given a higher one. With log2n 17
  // and r 8 the table alone takes 128 MiB.
  const std::uint64_t maxmem = 128ULL * r * (n + 2) + 128ULL * r * p + 4096;
  if (EVP_PBE_scrypt(password.data(), password.size(), h + 20, 32, n, r, p, maxmem, key, sizeof key) != 1) {
    return ErrorText::of("key derivation failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string body;
  std::span<const std::uint8_t> rest = file.subspan(59);
  if (rest.empty()) return wrong_password();
  for (std::uint64_t i = 0; !rest.empty(); ++i) {
    // The counter has four bytes in the nonce; a higher index would repeat a nonce.
    if (i >= 0xFFFF'FFFFULL) return wrong_password();
    const std::size_t take = std::min(rest.size(), body_chunk + tag_size);
    // A chunk needs at least one byte besides its tag.
    if (take <= tag_size) return wrong_password();
    const bool last = take == rest.size();
    unsigned char nonce[12];
    std::copy(h + 52, h + 59, nonce);
    nonce[7] = static_cast<unsigned char>(i >> 24);
    nonce[8] = static_cast<unsigned char>(i >> 16);
    nonce[9] = static_cast<unsigned char>(i >> 8);
    nonce[10] = static_cast<unsigned char>(i);
    // The last flag is part of the nonce. If a file is cut at a chunk boundary, an inner chunk
    // becomes the last one here, gets another nonce than when it was sealed, and fails its tag.
    nonce[11] = last ? 1 : 0;
    const std::size_t clen = take - tag_size;
    std::string plain(clen, '\0');
    int len = 0;
    // The order matters: nonce length before key and nonce, the whole header as additional data
    // before the ciphertext, and the tag before the final call, which verifies it.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, h, 59) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, rest.data(),
                                static_cast<int>(clen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                                  const_cast<std::uint8_t*>(rest.data() + clen)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    // The plain text joins the body only after its tag has been verified.
    if (!ok) return wrong_password();
    out.chunk_flags.push_back(last);
    body += plain;
    rest = rest.subspan(take);
  }
  OPENSSL_cleanse(key, sizeof key);
  return body;
}

// One record at `at`: its type and parsed payload.
Result<std::pair<std::uint8_t, json::Value>, ErrorText> read_record(std::string_view body, std::size_t& at) {
  // A record starts with one type byte and four length bytes. The position never passes the end of
  // the body, so the subtraction cannot wrap.
  if (body.size() - at < 5) return damaged("a record is cut short");
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data() + at);
  const std::uint8_t type = p[0];
  const std::uint32_t length = get_u32(p + 1);
  if (length > max_payload) return damaged("a record is too large");
  if (body.size() - at - 5 < length) return damaged("a record is cut short");
  auto value = json::parse(body.substr(at + 5, length));
  if (!value) return damaged("a record is not JSON");
  // Moved only after the payload has parsed, to the first byte after the record.
  at += 5 + length;
  return std::pair{type, std::move(*value)};
}

}  // namespace

Result<ReadArchive, ErrorText> read_archive(std::span<const std::uint8_t> file, const std::optional<std::string>& password) {
  // The size comes first, as the checks after it read up to byte 9 and the mode is at byte 10.
  if (file.size() < 11 || std::string_view(reinterpret_cast<const char*>(file.data()), 8) != magic || file[8] != 0 ||
      file[9] != 1) {
    return ErrorText::of("not an archive of this format");
  }
  ReadArchive out;
  out.mode = file[10];
  if (out.mode == 0) {
    out.header.assign(file.begin(), file.begin() + 11);
    out.body.assign(reinterpret_cast<const char*>(file.data()) + 11, file.size() - 11);
  } else if (out.mode == 1) {
    if (!password) return ErrorText::of("This backup file is protected with a password");
    if (file.size() < 59) return wrong_password();
    out.header.assign(file.begin(), file.begin() + 59);
    KD_TRY(out.body, decrypt_body(file, *password, out));
  } else {
    return ErrorText::of("not an archive of this format");
  }

  // A view into the result's own body, which must stay unchanged during the walk.
  std::string_view body = out.body;
  std::size_t at = 0;
  KD_TRY(auto first, read_record(body, at));
  if (first.first != 1) return damaged("the body does not start with a manifest");
  out.manifest = std::move(first.second);
  std::vector<std::string> digests;
  std::vector<std::uint64_t> sizes;
  // Ends at the trailer or with an error: a body that stops without a trailer fails in read_record
  // as cut short.
  for (;;) {
    const std::size_t record_start = at;
    KD_TRY(auto record, read_record(body, at));
    if (record.first == 3) {
      if (at != body.size()) return damaged("bytes follow the trailer");
      out.trailer = std::move(record.second);
      const json::Value* entries = out.trailer.find("entries");
      const json::Value* stream = out.trailer.find("streamSha256");
      const json::Value* skipped = out.trailer.find("skipped");
      if (!entries || !entries->is_array() || !stream || !stream->is_string() || !skipped || !skipped->is_array()) {
        return damaged("the trailer lacks a member");
      }
      // The digest covers the body up to the trailer's first byte, manifest included, since the
      // trailer cannot contain its own hash.
      if (stream->as_string() != sha256_hex(body.substr(0, record_start))) return damaged("streamSha256 differs");
      // Must come before the loop, which uses one index for both lists.
      if (entries->as_array().size() != out.entries.size()) return damaged("the trailer lists another number of entries");
      for (std::size_t i = 0; i < out.entries.size(); ++i) {
        const json::Value& t = entries->as_array()[i];
        const json::Value* name = t.find("name");
        const json::Value* bytes = t.find("bytes");
        const json::Value* sha = t.find("sha256");
        const json::Value* hname = out.entries[i].header.find("name");
        if (!name || !hname || !name->is_string() || !hname->is_string() || name->as_string() != hname->as_string()) {
          return damaged("a trailer item names another entry");
        }
        if (!bytes || bytes->kind() != json::Kind::unsigned_integer || bytes->as_uint() != sizes[i]) {
          return damaged("a byte count differs");
        }
        if (!sha || !sha->is_string() || sha->as_string() != digests[i]) return damaged("an entry digest differs");
      }
      return out;
    }
    if (record.first != 2) return damaged("an unknown record type");
    ReadEntry entry;
    entry.header = std::move(record.second);
    // Pieces follow the header until a length of zero, so an empty file is that zero alone.
    for (;;) {
      if (body.size() - at < 4) return damaged("a piece is cut short");
      const std::uint32_t length = get_u32(reinterpret_cast<const std::uint8_t*>(body.data() + at));
      at += 4;
      if (length == 0) break;
      if (length > max_piece) return damaged("a piece is too large");
      if (body.size() - at < length) return damaged("a piece is cut short");
      entry.data.append(body.substr(at, length));
      entry.pieces.push_back(length);
      at += length;
    }
    digests.push_back(sha256_hex(entry.data));
    sizes.push_back(entry.data.size());
    out.entries.push_back(std::move(entry));
  }
}

Result<ReadArchive, ErrorText> read_archive_file(const std::string& path, const std::optional<std::string>& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorText::of("cannot open " + path);
  // The extra parentheses keep the line from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_archive(bytes, password);
}

// Null when the entry or the key is missing. The result points into the archive, so the archive
// has to outlive it.
const json::Value* trailer_member(const ReadArchive& archive, std::size_t entry, std::string_view key) {
  const json::Value* entries = archive.trailer.find("entries");
  if (!entries || !entries->is_array() || entry >= entries->as_array().size()) return nullptr;
  return entries->as_array()[entry].find(key);
}

}  // namespace kd::backup::testing
