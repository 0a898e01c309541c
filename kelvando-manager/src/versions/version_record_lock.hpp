// The process-wide lock of every read-modify-write of a project's publish-version.json.
#pragma once

#include <mutex>

namespace kd::manager {

std::mutex& version_record_lock();

}  // namespace kd::manager
