// Mapping of pipe names onto Unix socket paths.
#include "kd/win/pipe_name.hpp"

namespace kd::win {

std::optional<std::string> pipe_socket_path(std::string_view pipe_name) {
  std::string path;
  if (pipe_name.substr(0, pipe_prefix.size()) == pipe_prefix) {
    if (pipe_name.size() > max_pipe_name_bytes) return std::nullopt;
    std::string_view name = pipe_name.substr(pipe_prefix.size());
    // The name must be a single path component: a slash or ".." would lead out of the socket
    // folder, and a NUL would cut the path short.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      return std::nullopt;
    path = std::string(socket_folder) + "/" + std::string(name) + ".sock";
  } else if (!pipe_name.empty() && pipe_name[0] == '/' && pipe_name.substr(0, 2) != "//") {
    if (pipe_name.back() == '/' || pipe_name.find('\0') != std::string_view::npos) return std::nullopt;
    path = std::string(pipe_name);
  } else {
    return std::nullopt;
  }
  // Checked on the finished path, since the folder and ".sock" add to the length of the name.
  if (path.size() > max_socket_path_bytes) return std::nullopt;
  return path;
}

// "/run/a.sock" gives "/run/a.lock", and "/run/a" gives the same; a path that is just ".sock"
// keeps it.
std::string socket_lock_path(std::string_view socket_path) {
  std::string_view base = socket_path;
  if (base.size() > 5 && base.substr(base.size() - 5) == ".sock") base.remove_suffix(5);
  return std::string(base) + ".lock";
}

}  // namespace kd::win
