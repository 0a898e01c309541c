// The one version-record lock of the process.
#include "versions/version_record_lock.hpp"

namespace kd::manager {

std::mutex& version_record_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kd::manager
