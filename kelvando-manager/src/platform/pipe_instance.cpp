// Stand-in control socket instances: flock on NAME.lock, stale socket removed, bound with mode 0660.
#include "platform/pipe_instance.hpp"

#include "kd/win/pipe_name.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kd::manager::platform {

namespace {

// Turns a pipe name into a listening Unix socket, held by a move-only object that closes its
// descriptors on destruction. The first instance takes an exclusive lock before it removes an old
// socket file, so a second process fails at the lock and never unlinks the socket of a running
// one. The error test at the end lets a caller tell that failure from others.
constexpr int listen_backlog = 64;
constexpr mode_t socket_mode = 0660;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipeInstance::PipeInstance(PipeInstance&& other) noexcept
    : lock_fd_(other.lock_fd_), socket_fd_(other.socket_fd_), socket_path_(std::move(other.socket_path_)) {
  // -1 marks a descriptor as not owned; without this both objects would close the same number.
  other.lock_fd_ = -1;
  other.socket_fd_ = -1;
}

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  if (this != &other) {
    close_fd(lock_fd_);
    close_fd(socket_fd_);
    lock_fd_ = other.lock_fd_;
    socket_fd_ = other.socket_fd_;
    socket_path_ = std::move(other.socket_path_);
    other.lock_fd_ = -1;
    other.socket_fd_ = -1;
  }
  return *this;
}

PipeInstance::~PipeInstance() {
  // The socket goes before the lock, so no successor can take the lock while this object still has
  // its socket open.
  close_fd(socket_fd_);
  close_fd(lock_fd_);
}

int PipeInstance::release() {
  int fd = socket_fd_;
  socket_fd_ = -1;
  return fd;
}

Result<PipeInstance, IoError> create_pipe_instance(std::string_view pipe_name, std::string_view, bool first_instance) {
  auto path = kd::win::pipe_socket_path(pipe_name);
  if (!path) return IoError::of_kind(IoKind::invalid_input, "invalid pipe name");

  int lock_fd = -1;
  if (first_instance) {
    std::string lock_path = kd::win::socket_lock_path(*path);
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return IoError::last();
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its holder.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      IoError e = IoError::last();
      ::close(lock_fd);
      return e;
    }
    ::unlink(path->c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    IoError e = IoError::last();
    close_fd(lock_fd);
    return e;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  auto fail = [&]() -> Result<PipeInstance, IoError> {
    // Read before the closes below, which may overwrite errno.
    IoError e = IoError::last();
    ::close(fd);
    close_fd(lock_fd);
    return e;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::chmod(path->c_str(), socket_mode) != 0) return fail();
  if (::listen(fd, listen_backlog) != 0) return fail();
  return PipeInstance(lock_fd, fd, *path);
}

bool is_pipe_in_use(const IoError& error) {
  // EWOULDBLOCK comes from the flock, EADDRINUSE from a bind to a path that still exists.
  return error.kind() == IoKind::os && (error.os_code() == EWOULDBLOCK || error.os_code() == EADDRINUSE);
}

}  // namespace kd::manager::platform
