// Opening the .kdp container: header checks, then AES-256-GCM decryption with OpenSSL EVP.
#include "kd/project/container.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kd::project {

namespace {

constexpr std::uint8_t magic[4] = {'K', 'D', 'P', 0};

std::uint16_t read_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct CipherCtxFree {
  // EVP_CIPHER_CTX_free clears the expanded key schedule and the GHASH key state before freeing them.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

ContainerError fail(ContainerErrorKind kind) { return ContainerError::of(kind); }

// The parts of a decryption whose caller is told before each.
constexpr std::size_t watched_part_bytes = std::size_t{1} << 20;

}  // namespace

std::string_view ContainerError::text() const {
  switch (kind_) {
    case ContainerErrorKind::not_project_file: return "Not a Kelvando project file";
    case ContainerErrorKind::newer_version: return "Project file was written by a newer version of Kelvando Studio";
    case ContainerErrorKind::damaged: break;
  }
  return "Project file is damaged";
}

Result<std::size_t, ContainerError> check_project_container_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0) {
    return fail(ContainerErrorKind::not_project_file);
  }
  if (bytes.size() < container_min_size) return fail(ContainerErrorKind::damaged);
  const std::uint16_t version = read_u16_le(bytes.data() + 4);
  const std::uint16_t reserved = read_u16_le(bytes.data() + 6);
  if (version > container_version) return fail(ContainerErrorKind::newer_version);
  if (version == 0) return fail(ContainerErrorKind::damaged);
  if (reserved != 0) return fail(ContainerErrorKind::newer_version);
  return bytes.size() - container_min_size;
}

Result<void, ContainerError> decrypt_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key,
                                                       std::span<std::uint8_t> out,
                                                       const std::function<void(std::size_t)>& before_part) {
  const std::size_t cipher_size = out.size();
  if (bytes.size() != cipher_size + container_min_size) return fail(ContainerErrorKind::damaged);
  const std::uint8_t* nonce = bytes.data() + container_nonce_offset;
  const std::uint8_t* ciphertext = bytes.data() + container_header_size;
  const std::uint8_t* tag = bytes.data() + bytes.size() - container_tag_size;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(ContainerErrorKind::damaged);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), kd::crypto::aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(container_nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes.data(), static_cast<int>(container_aad_size)) != 1) {
    return fail(ContainerErrorKind::damaged);
  }
  // EVP lengths are int: decrypt in parts so that any size up to the file limit works; smaller parts when
  // someone waits to be told before each.
  const std::size_t part = before_part ? watched_part_bytes : std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < cipher_size) {
    const int chunk = static_cast<int>(std::min(cipher_size - done, part));
    if (before_part) before_part(container_header_size + done + static_cast<std::size_t>(chunk));
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, ciphertext + done, chunk) != 1) {
      return fail(ContainerErrorKind::damaged);
    }
    done += static_cast<std::size_t>(len);
  }
  // GCM writes every byte as it goes; anything else would leave part of the image unwritten.
  if (done != cipher_size) return fail(ContainerErrorKind::damaged);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(container_tag_size),
                          const_cast<std::uint8_t*>(tag)) != 1) {
    return fail(ContainerErrorKind::damaged);
  }
  std::uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) {
    // The tag does not verify: the caller wipes the decrypted bytes and never hands them out.
    return fail(ContainerErrorKind::damaged);
  }
  return {};
}

Result<void, ContainerError> decrypt_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key,
                                                       std::span<std::uint8_t> out) {
  return decrypt_project_container(bytes, key, out, {});
}

Result<SecretBytes, ContainerError> open_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key) {
  KD_TRY(const std::size_t size, check_project_container_header(bytes));
  // The plaintext is as long as the ciphertext; one copy, decrypted into the result buffer (wiped when
  // dropped, also on an error).
  SecretBytes plain(size);
  KD_CHECK(decrypt_project_container(bytes, key, std::span<std::uint8_t>(plain.data(), plain.size())));
  return plain;
}

}  // namespace kd::project
