// SHA-256 with OpenSSL EVP in steps of 1 MiB, each step made known to the side that waits.
#include "file_digest.hpp"

#include "kd/crypto_algorithms.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace kd::project {

namespace {

// Computes a SHA-256 in one call, or on a worker thread that follows a buffer as it fills.
// arrived() publishes the readable length and starts the worker, hash() consumes it, finish()
// makes the length final, and wait_for() and result() hand back progress and digest. mutex_ guards
// the counters and flags, and one condition variable carries news both ways. finish() must come
// before result(), since a running worker otherwise keeps waiting for bytes.
constexpr std::size_t step_bytes = std::size_t{1} << 20;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

DigestCtx new_sha256() {
  DigestCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), kd::crypto::sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::optional<FileDigest::Digest> final_digest(EVP_MD_CTX* ctx) {
  FileDigest::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace

std::optional<FileDigest::Digest> sha256_of(std::span<const std::uint8_t> bytes) {
  DigestCtx ctx = new_sha256();
  if (!ctx) return std::nullopt;
  // 2.5 MiB goes in as steps of 1, 1 and 0.5 MiB; empty input skips the loop and gets the digest
  // of no bytes.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t step = std::min(step_bytes, bytes.size() - done);
    if (EVP_DigestUpdate(ctx.get(), bytes.data() + done, step) != 1) return std::nullopt;
    done += step;
  }
  return final_digest(ctx.get());
}

FileDigest::~FileDigest() { stop(); }

void FileDigest::arrived(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    data_ = data;
    arrived_ = size;
  }
  changed_.notify_all();
  // A thread stays joinable after hash() has returned, so one read starts at most one; later calls
  // just wake it.
  if (thread_.joinable() || size == 0 || !on_a_thread_) return;
  try {
    thread_ = std::thread([this] { hash(); });
  } catch (const std::system_error&) {
    // No thread: finish() hashes the file.
  }
}

void FileDigest::leaving() {
  // The join comes before the resets, because the worker reads the bytes behind data_ outside the
  // lock.
  stop();
  std::lock_guard lock(mutex_);
  data_ = nullptr;
  arrived_ = hashed_ = 0;
  finished_ = ended_ = stopping_ = false;
  digest_.reset();
}

void FileDigest::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileDigest::finish(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    data_ = data;
    arrived_ = size;
    finished_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) return;
  const auto digest = sha256_of(std::span<const std::uint8_t>(data, size));
  std::lock_guard lock(mutex_);
  digest_ = digest;
  hashed_ = size;
  ended_ = true;
}

// The thread: hashes whatever has arrived and not been hashed, a step at a time, until the file is finished.
void FileDigest::hash() {
  DigestCtx ctx = new_sha256();
  std::unique_lock lock(mutex_);
  while (ctx) {
    changed_.wait(lock, [this] { return stopping_ || hashed_ < arrived_ || finished_; });
    if (stopping_) return;
    if (hashed_ == arrived_) break;  // finished, and all hashed
    const std::uint8_t* from = data_ + hashed_;
    const std::size_t step = std::min(step_bytes, arrived_ - hashed_);
    // Unlocked while hashing, so that arrived() and wait_for() are not held up for a whole step.
    lock.unlock();
    const bool ok = EVP_DigestUpdate(ctx.get(), from, step) == 1;
    lock.lock();
    if (!ok) ctx.reset();
    // Counted only once the update has read the bytes, since wait_for() then lets its caller
    // overwrite them.
    if (ok) hashed_ += step;
    changed_.notify_all();
  }
  if (ctx) digest_ = final_digest(ctx.get());
  hashed_ = arrived_;  // nothing waits any longer, also when the hash failed
  ended_ = true;
  changed_.notify_all();
}

void FileDigest::wait_for(std::size_t size) {
  std::unique_lock lock(mutex_);
  // The last condition releases a caller that asks for more bytes than the file has.
  changed_.wait(lock, [&] { return ended_ || hashed_ >= size || (finished_ && hashed_ == arrived_); });
}

std::optional<FileDigest::Digest> FileDigest::result() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return digest_;
}

}  // namespace kd::project
