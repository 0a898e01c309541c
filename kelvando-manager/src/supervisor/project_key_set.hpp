// ProjectKeySet: a mutex-guarded set of project ids with a change counter (the apply set, the last-good
// saves).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kd::manager {

class ProjectKeySet {
 public:
  // False when the key was already in the set. Adding raises the counter.
  bool insert(std::string_view key) {
    std::lock_guard guard(mutex_);
    if (!keys_.emplace(key).second) return false;
    ++changes_;
    return true;
  }
  // Removing a key that is there raises the counter.
  void erase(std::string_view key) {
    std::lock_guard guard(mutex_);
    if (keys_.erase(std::string(key)) != 0) ++changes_;
  }
  bool contains(std::string_view key) const {
    std::lock_guard guard(mutex_);
    return keys_.count(std::string(key)) != 0;
  }
  std::set<std::string> copy() const {
    std::lock_guard guard(mutex_);
    return keys_;
  }
  std::uint64_t changes() const {
    std::lock_guard guard(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
  std::uint64_t changes_ = 0;
};

}  // namespace kd::manager
