// A small blocking client of the control socket for the tests: lines out, lines in, with time limits.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace kd::manager::testing {

class ControlClient {
 public:
  // Connects; errno_value() tells why when connected() is false.
  explicit ControlClient(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ControlClient(ControlClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), error_(other.error_), held_(std::move(other.held_)) {}
  ~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  int errno_value() const { return error_; }

  // Writes all bytes; false when the peer has gone.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_line(const std::string& line) { return write(line + "\n"); }
  // The same within the limit: false when the peer has gone or takes no byte for that long.
  bool send_line_within(const std::string& line, std::chrono::milliseconds limit) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits, reading nothing, until the peer has closed its end; false when it did not within the limit.
  bool hung_up(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  // The bytes that have come and wait to be read, in the socket and held here.
  std::size_t unread_bytes() const {
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    return held_.size() + static_cast<std::size_t>(queued);
  }

  // The next line without its LF; none when the connection closed or nothing came within the limit
  // (closed() then tells which).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto lf = held_.find('\n'); lf != std::string::npos) {
        std::string line = held_.substr(0, lf);
        held_.erase(0, lf + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      held_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Sends one request line and reads the next line.
  std::optional<std::string> request(const std::string& line) {
    if (!send_line(line)) return std::nullopt;
    return read_line();
  }

  // Waits until the Manager closes the connection; false when it did not within the limit or sent data.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto line = read_line(limit);
    return !line && closed_ && held_.empty();
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string held_;
  bool closed_ = false;
};

}  // namespace kd::manager::testing
