// The SHA-256 of a file's bytes in memory, taken on a thread of its own, with how far it has come: the bytes
// behind it may then be changed (decrypted in place) while it goes on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

namespace kd::project {

class FileDigest {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Starts hashing `bytes`, which must stay as they are until wait_for has passed them, and stay mapped until
  // result() has returned. When no thread can be had, the bytes are hashed here, before the constructor returns.
  explicit FileDigest(std::span<const std::uint8_t> bytes);
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  ~FileDigest();  // waits for the thread

  // Returns once the first `size` bytes have been hashed, or once the hashing has failed.
  void wait_for(std::size_t size) const;
  // The digest, or nothing when the hash could not be taken; waits for the thread.
  std::optional<Digest> result();

 private:
  void hash();

  std::span<const std::uint8_t> bytes_;
  std::atomic<std::size_t> hashed_{0};  // all of `bytes_` once the hashing has ended, also when it failed
  std::optional<Digest> digest_;
  std::thread thread_;
};

// The SHA-256 of `bytes`, taken at once; nothing when it could not be taken.
std::optional<FileDigest::Digest> sha256_of(std::span<const std::uint8_t> bytes);

}  // namespace kd::project
