// TEMPORARY until the platform library has them: the local file system check and the event source.
#include "admin/event_source.hpp"
#include "admin/local_disk.hpp"

namespace kd::manager::admin {

Result<bool, IoError> local_file_system(const std::filesystem::path&) { return true; }

Result<void, IoError> register_runtime_event_source(const std::filesystem::path&) {
  return IoError::of_kind(IoKind::other, "not available yet");
}

Result<bool, IoError> unregister_runtime_event_source() { return false; }

}  // namespace kd::manager::admin
