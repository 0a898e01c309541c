// The bare peer of the control socket benchmarks: a Unix-socket server (one thread per client) that answers
// each request line with a ready reply line of a given size, so that the same bytes cross the socket each
// way as with the Manager (the request out, the reply back) without any work between them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kd::manager::bench {

class ReplyServer {
 public:
  // `reply_bytes` counts the line feed that ends the reply.
  ReplyServer(std::string path, std::size_t reply_bytes) : path_(std::move(path)), reply_(reply_bytes - 1, 'x') {
    reply_ += '\n';
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 64) != 0)
      std::abort();
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) std::thread([this, fd] { serve(fd); }).detach();
    });
  }
  ~ReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    ::unlink(path_.c_str());
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  void serve(int fd) const {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      for (const char* at = chunk; (at = static_cast<const char*>(std::memchr(at, '\n', chunk + n - at))) != nullptr; ++at)
        if (!write_all(fd)) return ::close(fd), void();
    }
    ::close(fd);
  }
  bool write_all(int fd) const {
    for (std::size_t done = 0; done < reply_.size();) {
      ssize_t w = ::write(fd, reply_.data() + done, reply_.size() - done);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  std::string path_;
  std::string reply_;
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace kd::manager::bench
