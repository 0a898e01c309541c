// SHA-256 with OpenSSL EVP in steps of 1 MiB, each step made known to the waiting side.
#include "file_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace kd::project {

namespace {

constexpr std::size_t step_bytes = std::size_t{1} << 20;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Hashes `bytes` in steps, calling `passed` with the bytes hashed so far after each.
template <typename Passed>
std::optional<FileDigest::Digest> hash_in_steps(std::span<const std::uint8_t> bytes, Passed passed) {
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t step = std::min(step_bytes, bytes.size() - done);
    if (EVP_DigestUpdate(ctx.get(), bytes.data() + done, step) != 1) return std::nullopt;
    done += step;
    passed(done);
  }
  FileDigest::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace

std::optional<FileDigest::Digest> sha256_of(std::span<const std::uint8_t> bytes) {
  return hash_in_steps(bytes, [](std::size_t) {});
}

FileDigest::FileDigest(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  try {
    thread_ = std::thread([this] { hash(); });
  } catch (const std::system_error&) {
    hash();
  }
}

FileDigest::~FileDigest() {
  if (thread_.joinable()) thread_.join();
}

void FileDigest::hash() {
  digest_ = hash_in_steps(bytes_, [this](std::size_t done) {
    hashed_.store(done, std::memory_order_release);
    hashed_.notify_all();
  });
  // However it ended, nothing waits any longer.
  hashed_.store(bytes_.size(), std::memory_order_release);
  hashed_.notify_all();
}

void FileDigest::wait_for(std::size_t size) const {
  size = std::min(size, bytes_.size());
  for (std::size_t seen = hashed_.load(std::memory_order_acquire); seen < size;
       seen = hashed_.load(std::memory_order_acquire)) {
    hashed_.wait(seen, std::memory_order_acquire);
  }
}

std::optional<FileDigest::Digest> FileDigest::result() {
  if (thread_.joinable()) thread_.join();
  return digest_;
}

}  // namespace kd::project
