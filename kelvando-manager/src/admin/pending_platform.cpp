// TEMPORARY until the platform library has them: the event source.
#include "admin/event_source.hpp"

namespace kd::manager::admin {

Result<void, IoError> register_runtime_event_source(const std::filesystem::path&) {
  return IoError::of_kind(IoKind::other, "not available yet");
}

Result<bool, IoError> unregister_runtime_event_source() { return false; }

}  // namespace kd::manager::admin
