// The limits of concurrent publish work: the two publish permits an open waits for, and the upload slots
// (4 in the process, 2 per key) an upload takes without waiting.
#pragma once

#include "async/waker_list.hpp"
#include "kd/async.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kd::manager {

inline constexpr std::size_t publish_permit_count = 2;
inline constexpr std::chrono::seconds publish_permit_wait{30};
inline constexpr std::size_t upload_slot_count = 4;
inline constexpr std::size_t uploads_per_key = 2;

class PublishPermits {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(PublishPermits* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PublishPermits* owner_ = nullptr;
  };

  // A permit within `limit`, or an empty one when the time ran out (or the wait was cancelled).
  awaitable<Permit> acquire(std::chrono::steady_clock::duration limit);

 private:
  void release();
  std::mutex mutex_;
  std::size_t free_ = publish_permit_count;
  WakerList waiters_;
};

class UploadLimits {
 public:
  enum class Refusal { per_key, process };
  class Claim {
   public:
    Claim(UploadLimits* owner, std::string key_id) : owner_(owner), key_id_(std::move(key_id)) {}
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_id_(std::move(other.key_id_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (owner_) owner_->release(key_id_);
    }

   private:
    UploadLimits* owner_;
    std::string key_id_;
  };

  // The key's count first (at most 2), then a process slot (at most 4); never waits.
  std::variant<Claim, Refusal> claim(std::string_view key_id);

 private:
  void release(const std::string& key_id);
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> per_key_;
  std::size_t running_ = 0;
};

}  // namespace kd::manager
