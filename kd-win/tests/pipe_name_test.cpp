// Pipe names and their socket paths.
#include "kd/win/pipe_name.hpp"

#include <gtest/gtest.h>

namespace kd::win {
namespace {

// A pipe name becomes folder, name and .sock; an absolute path passes unchanged. The longest path
// is 107 bytes plus the closing NUL: 14 for the folder, 88 for the name and 5 for .sock just fit,
// and 89 is refused. Prefix case, slashes and dot-dot are checked too.
TEST(PipeName, SocketPaths) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"\\\\.\\pipe\\kelvando-manager", "/run/kelvando/kelvando-manager.sock"},
      {"/tmp/kd/test.sock", "/tmp/kd/test.sock"},
      {"\\\\.\\PIPE\\x", std::nullopt},
      {"x", std::nullopt},
      {"\\\\.\\pipe\\", std::nullopt},
      {"\\\\.\\pipe\\..", std::nullopt},
      {"\\\\.\\pipe\\a/../../etc/x", std::nullopt},
      {"//server/x", std::nullopt},
      {"relative/x.sock", std::nullopt},
      {"\\\\.\\pipe\\" + std::string(88, 'n'), "/run/kelvando/" + std::string(88, 'n') + ".sock"},
      {"\\\\.\\pipe\\" + std::string(89, 'n'), std::nullopt},  // 108 bytes: no room in a socket address
      {"/" + std::string(106, 's'), "/" + std::string(106, 's')},
      {"/" + std::string(107, 's'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pipe_socket_path(c.name), c.path) << c.name;
  // The lock file sits beside the socket, with .lock in place of .sock.
  EXPECT_EQ(socket_lock_path("/run/kelvando/kelvando-manager.sock"), "/run/kelvando/kelvando-manager.lock");
}

}  // namespace
}  // namespace kd::win
