// The first control socket instance that makes this process the only Manager (single-Manager guard).
// Until the operating-system layer provides its pipe instances, this holds a stand-in with the same
// interface: an exclusive lock beside the socket, then the listening socket.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <string>
#include <string_view>

namespace kd::manager::platform {

class PipeInstance {
 public:
  PipeInstance() = default;
  PipeInstance(int lock_fd, int socket_fd, std::string socket_path)
      : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)) {}
  PipeInstance(PipeInstance&& other) noexcept;
  PipeInstance& operator=(PipeInstance&& other) noexcept;
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance();

  int native_handle() const { return socket_fd_; }
  // Gives up the listening socket to the caller; the lock stays with this object.
  int release();
  const std::string& socket_path() const { return socket_path_; }

 private:
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  std::string socket_path_;
};

// Creates the listening socket of the pipe name (the first instance takes the lock beside it).
Result<PipeInstance, IoError> create_pipe_instance(std::string_view pipe_name, std::string_view sddl,
                                                   bool first_instance);

// True when the error says that another process holds the pipe name.
bool is_pipe_in_use(const IoError& error);

}  // namespace kd::manager::platform
