// Wiping of secret buffers.
#include "kd/project/secret_bytes.hpp"
#include "kd/project/project_key.hpp"

#include <openssl/crypto.h>

namespace kd::project {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::truncate(std::size_t size) {
  if (size >= bytes_.size()) return;
  // Cleansed before the resize: shrinking a vector keeps its capacity, so the cut bytes would stay
  // in memory where a later wipe, which covers only the current size, no longer reaches them.
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  // Swapping with an empty vector also releases the memory, which clear() would keep.
  std::vector<std::uint8_t>().swap(bytes_);
}

ProjectKey::ProjectKey(ProjectKey&& other) noexcept : bytes_(other.bytes_) {
  // The bytes were copied, not handed over, so the source still holds them until this line.
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

ProjectKey::~ProjectKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace kd::project
