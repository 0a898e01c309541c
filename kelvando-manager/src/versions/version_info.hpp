// The short descriptions of a project's versions that a status shows: a build and a version record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kd::manager {

// A version of a project: what runs, what the folder holds, or the last good snapshot.
struct LastGoodInfo {
  std::string sha256;
  std::optional<std::string> built_at;
  std::optional<std::int64_t> taken_ms;
  bool operator==(const LastGoodInfo&) const = default;
};

// The project's current version record, as a status shows it.
struct PublishInfo {
  std::uint64_t seq = 0;
  std::string kind;  // "initial", "publish", "rollback" or "local"
  std::optional<std::string> by;
  std::int64_t at_ms = 0;
  std::optional<std::string> note;
  bool operator==(const PublishInfo&) const = default;
};

}  // namespace kd::manager
