// The control socket (the named pipe here): one listening Unix stream socket, and for the first instance the
// exclusive lock beside it that keeps a second Manager from taking the same name.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"
#include "kd/unique_fd.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kd::win {

class PipeInstance {
 public:
  PipeInstance() = default;
  PipeInstance(PipeInstance&&) noexcept = default;
  PipeInstance& operator=(PipeInstance&& other) noexcept;
  // The first instance removes its socket file (when it is still the one it bound), then gives up the lock.
  ~PipeInstance();

  // The listening socket, -1 once released.
  int native_handle() const { return listener_.get(); }
  // Hands the listening socket over (to an asio acceptor); the lock stays with this instance, which must
  // live as long as the Manager serves the socket.
  int release() { return listener_.release(); }
  const std::string& socket_path() const { return socket_path_; }
  bool holds_lock() const { return lock_.valid(); }

 private:
  friend class PipeInstanceBuilder;
  void remove_socket_file();

  UniqueFd lock_;
  UniqueFd listener_;
  std::string socket_path_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

// Creates the socket of a pipe name ("\\.\pipe\NAME" is /run/kelvando/NAME.sock, or an absolute socket path)
// with the mode and group that the SDDL text gives (set before listen()). first_instance: takes the exclusive
// lock "NAME.lock" beside the socket first; while another live process holds it the error is
// IoError::from_errno(EACCES). A stale socket file of a killed Manager is removed once the lock is held.
// /run/kelvando is created (0755) when the socket belongs there and it is missing.
Result<PipeInstance, IoError> create_pipe_instance(std::string_view pipe_name, std::string_view sddl, bool first_instance);

// Whether an error of create_pipe_instance means that another Manager serves the name.
bool is_pipe_in_use(const IoError& error);

// The mode bits and group of the socket file for an SDDL text: the owner and one group may connect
// (read/write), all users when the text allows them; without a group entry the group is root's (gid 0).
struct SocketAccess {
  mode_t mode = 0;
  gid_t group = 0;
};
Result<SocketAccess, IoError> socket_access_of_sddl(std::string_view sddl);

}  // namespace kd::win
