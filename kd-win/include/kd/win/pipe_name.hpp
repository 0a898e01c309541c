// Control pipe names and the Unix socket paths they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd::win {

// The folder of the control sockets and the default pipe name.
inline constexpr std::string_view socket_folder = "/run/kelvando";
inline constexpr std::string_view default_pipe_name = "\\\\.\\pipe\\kelvando-manager";
inline constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";
inline constexpr std::size_t max_pipe_name_bytes = 200;
inline constexpr std::size_t max_socket_path_bytes = 107;  // sun_path holds 108 bytes with the NUL

// The socket path of a pipe name: "\\.\pipe\NAME" is "/run/kelvando/NAME.sock"; an absolute path (one "/"
// first) is the socket path itself. None for a name that is neither, that puts the socket anywhere but
// directly in the socket folder, or whose socket path is longer than a Unix socket address holds.
std::optional<std::string> pipe_socket_path(std::string_view pipe_name);

// The lock file beside a socket that makes its first instance the only one ("NAME.lock").
std::string socket_lock_path(std::string_view socket_path);

}  // namespace kd::win
