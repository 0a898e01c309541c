// The SHA-256 of a file taken on a thread of its own while the file is read, with how far it has come: the
// bytes behind it may then be changed (decrypted in place) while it goes on.
#pragma once

#include "bounded_read.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace kd::project {

// Hashes the bytes of a read as they arrive (as its observer); the memory must stay until result() has
// returned, or until leaving(). When no thread can be had, or none was wanted, the bytes are hashed in finish().
class FileDigest final : public ReadObserver {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // `on_a_thread` false: the bytes are hashed at once in finish(), on the caller's thread. A small file is
  // hashed in less time than a thread takes to start.
  explicit FileDigest(bool on_a_thread = true) : on_a_thread_(on_a_thread) {}
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  ~FileDigest();  // stops the hash and waits for its thread

  void arrived(const std::uint8_t* data, std::size_t size) override;
  void leaving() override;  // the hash starts again from the first byte that arrives next

  // Every byte has arrived: the file is the `size` bytes at `data`.
  void finish(const std::uint8_t* data, std::size_t size);
  // Returns once the first `size` bytes have been hashed (after finish()), or once the hash has failed.
  void wait_for(std::size_t size);
  // The digest of the file (after finish()), or nothing when it could not be taken; waits for the thread.
  std::optional<Digest> result();

 private:
  void hash();
  void stop();

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t arrived_ = 0;
  std::size_t hashed_ = 0;
  bool finished_ = false;  // no more bytes arrive
  bool ended_ = false;     // the hash is taken, or failed
  bool stopping_ = false;
  const bool on_a_thread_;
  std::optional<Digest> digest_;
  std::thread thread_;
};

// The SHA-256 of `bytes`, taken at once; nothing when it could not be taken.
std::optional<FileDigest::Digest> sha256_of(std::span<const std::uint8_t> bytes);

}  // namespace kd::project
