// A byte buffer that is wiped before its memory is given back (keys, decrypted project images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kd::project {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> view() const { return bytes_; }

  // Shortens the buffer; the bytes cut off are wiped first.
  void truncate(std::size_t size);
  // Wipes and releases the whole buffer.
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kd::project
