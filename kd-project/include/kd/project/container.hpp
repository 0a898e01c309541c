// The .kdp container: an SQLite database image under AES-256-GCM, behind an 8-byte header.
#pragma once

#include "kd/project/project_key.hpp"
#include "kd/project/secret_bytes.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace kd::project {

enum class ContainerErrorKind { not_project_file, newer_version, damaged };

class ContainerError {
 public:
  ContainerError() = default;
  static ContainerError of(ContainerErrorKind kind) {
    ContainerError e;
    e.kind_ = kind;
    return e;
  }
  ContainerErrorKind kind() const { return kind_; }
  std::string_view text() const;

 private:
  ContainerErrorKind kind_ = ContainerErrorKind::damaged;
};

// Layout of a container.
inline constexpr std::size_t container_header_size = 20;  // magic 4, version 2, reserved 2, nonce 12
inline constexpr std::size_t container_aad_size = 8;      // magic, version and reserved are authenticated
inline constexpr std::size_t container_nonce_offset = 8;
inline constexpr std::size_t container_nonce_size = 12;
inline constexpr std::size_t container_tag_size = 16;
inline constexpr std::size_t container_min_size = container_header_size + container_tag_size;
inline constexpr std::uint16_t container_version = 1;

// Checks the header and returns the decrypted database image.
Result<SecretBytes, ContainerError> open_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key);

// Checks the header and answers the size of the decrypted image (the ciphertext's size); the errors of
// open_project_container for a bad header.
Result<std::size_t, ContainerError> check_project_container_header(std::span<const std::uint8_t> bytes);
// Decrypts a container whose header passed the check into `out` (exactly the size the check gave), which may
// be the ciphertext's own place in `bytes` (decryption in place). On an error `out` may hold decrypted bytes
// that did not verify: its owner must wipe them and never use them.
Result<void, ContainerError> decrypt_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key,
                                                       std::span<std::uint8_t> out);
// The same, calling `before_part(end)` before each part of the ciphertext is decrypted: the bytes of `bytes`
// before `end` are read and, in place, overwritten next (for a reader of the ciphertext that runs alongside).
Result<void, ContainerError> decrypt_project_container(std::span<const std::uint8_t> bytes, const ProjectKey& key,
                                                       std::span<std::uint8_t> out,
                                                       const std::function<void(std::size_t)>& before_part);

}  // namespace kd::project
