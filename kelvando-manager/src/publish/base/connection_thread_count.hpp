// How many threads serve the publish and control connections: one per processor, at most four. The
// connection threads and the server's TLS configurations (one for each of them) both count by it.
#pragma once

#include <algorithm>
#include <thread>

namespace kd::manager {

inline constexpr unsigned max_publish_connection_threads = 4;

inline unsigned publish_connection_thread_count() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_publish_connection_threads);
}

}  // namespace kd::manager
