// The file hash cache.
#include "publish/staging/hash_cache.hpp"

namespace kd::manager {

// The NUL keeps the two parts apart: project "a" with path "bc" and project "ab" with path "c" get
// different keys.
std::string FileHashCache::key_of(std::string_view project, std::string_view path) {
  std::string key(project);
  key.push_back('\0');
  key.append(path);
  return key;
}

std::optional<std::string> FileHashCache::lookup(std::string_view project, std::string_view path,
                                                 const FileStamp& stamp) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(key_of(project, path));
  // An entry with another stamp is left in place; the next store for the path replaces it.
  if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.sha256;
}

void FileHashCache::store(std::string_view project, std::string_view path, const FileStamp& stamp,
                          std::string sha256) {
  std::lock_guard guard(mutex_);
  // At exactly 200,000 entries a new one is still added; the store after that clears all and
  // leaves only its own.
  if (entries_.size() > hash_cache_max_entries) entries_.clear();
  entries_[key_of(project, path)] = Entry{stamp, std::move(sha256)};
}

void FileHashCache::forget_project(std::string_view project) {
  std::lock_guard guard(mutex_);
  // With the NUL in the prefix, forgetting "a" leaves the entries of "ab" alone.
  std::string prefix(project);
  prefix.push_back('\0');
  std::erase_if(entries_, [&](const auto& e) { return e.first.compare(0, prefix.size(), prefix) == 0; });
}

std::size_t FileHashCache::size() {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace kd::manager
