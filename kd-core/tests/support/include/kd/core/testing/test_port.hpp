// A TCP port for a server that a test starts: free now, and kept so until the test process ends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace kd::core::testing {

// The ports are taken below the range that the kernel hands out for outgoing connections and for port 0,
// so that no client of any test takes one before the server binds it, and each is locked in a file of
// `port_lock_dir` that the process holds to its end, so that no other test process picks it meanwhile.
inline constexpr std::uint16_t test_ports_first = 20000;
inline constexpr std::uint16_t test_ports_count = 8000;
inline constexpr const char* port_lock_dir = "/tmp/kd-test-ports";

// Whether nothing is bound to the port on any address (a port bound on loopback alone counts).
inline bool port_is_unbound(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The first port of the outgoing range; the ports used here must lie below it.
inline unsigned outgoing_ports_first() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low ? low : 32768;
}

// A port that the kernel gave for port 0 a moment ago: the fallback where the outgoing range is elsewhere.
inline std::uint16_t port_free_a_moment_ago() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A port no other test process holds and nothing has bound.
inline std::uint16_t free_port() {
  static std::mutex mutex;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  std::lock_guard guard(mutex);
  if (outgoing_ports_first() < test_ports_first + test_ports_count) return port_free_a_moment_ago();
  ::mkdir(port_lock_dir, 01777);
  for (unsigned tried = 0; tried < test_ports_count; ++tried) {
    const auto port = static_cast<std::uint16_t>(test_ports_first + next++ % test_ports_count);
    const std::string lock_path = std::string(port_lock_dir) + "/" + std::to_string(port);
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && port_is_unbound(port)) return port;  // the lock stays held
    ::close(lock);
  }
  return port_free_a_moment_ago();
}

}  // namespace kd::core::testing
