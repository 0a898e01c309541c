// A scripted PostgreSQL server for the tests: it takes one connection, reads the startup message, writes
// its script (all at once or one byte at a time) or holds a dialogue, and records what the client sends
// afterwards; and a server that leads a SCRAM exchange up to its first message.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kd::db::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes message(char type, std::uint32_t length, Bytes body = {}) {
  Bytes m{static_cast<unsigned char>(type), static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
inline Bytes be32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}
inline Bytes auth_request(std::uint32_t code, Bytes extra = {}) {
  Bytes body = be32(code);
  body.insert(body.end(), extra.begin(), extra.end());
  return message('R', static_cast<std::uint32_t>(4 + body.size()), body);
}
// An error or notice response with a severity, a code and a message.
inline Bytes error_response(char type, const std::string& code, const std::string& text) {
  Bytes body;
  auto field = [&](char f, const std::string& v) {
    body.push_back(static_cast<unsigned char>(f));
    body.insert(body.end(), v.begin(), v.end());
    body.push_back(0);
  };
  field('S', "FATAL");
  field('V', "FATAL");
  field('C', code);
  field('M', text);
  body.push_back(0);
  return message(type, static_cast<std::uint32_t>(4 + body.size()), body);
}
// Authentication OK, the key data and ReadyForQuery: a finished login.
inline Bytes logged_in() {
  Bytes out = auth_request(0);
  Bytes key = be32(4242);
  Bytes secret = be32(7);
  key.insert(key.end(), secret.begin(), secret.end());
  for (const auto& part : {message('K', 12, key), message('Z', 5, {'I'})}) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads exactly `n` bytes (waiting at most 10 s for each read).
inline bool read_exact(int fd, unsigned char* out, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// One message of the client: its type and its body; nothing when the connection ends first.
inline std::optional<std::pair<char, Bytes>> read_message(int fd) {
  unsigned char head[5];
  if (!read_exact(fd, head, 5)) return std::nullopt;
  std::uint32_t len = (std::uint32_t(head[1]) << 24) | (std::uint32_t(head[2]) << 16) | (std::uint32_t(head[3]) << 8) |
                      head[4];
  Bytes body(len >= 4 ? len - 4 : 0);
  if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
  return std::make_pair(static_cast<char>(head[0]), std::move(body));
}
inline void send_all(int fd, const Bytes& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

class FakeServer {
 public:
  enum class Pace { at_once, byte_by_byte };
  // Runs on the server's thread after the startup message; what the client sends after it returns is
  // recorded as usual.
  using Dialogue = std::function<void(int fd)>;
  explicit FakeServer(Dialogue dialogue) : FakeServer({}, Pace::at_once, false, false, true, std::move(dialogue)) {}
  // `answer`: false for a server that accepts and never writes.
  FakeServer(Bytes script, Pace pace, bool close_after_script, bool ipv6 = false, bool answer = true,
             Dialogue dialogue = {})
      : dialogue_(std::move(dialogue)) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), len) == 0 && ::listen(listener_, 4) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &len) == 0;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([=, this] { serve(script, pace, close_after_script, answer); });
  }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // What the client sent after its startup message (waits for the server's end).
  const Bytes& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool got_startup() {
    if (thread_.joinable()) thread_.join();
    return got_startup_;
  }
  // Whether the client sent a message of this type after its startup message.
  bool received_type(char type) {
    const Bytes& r = received();
    for (std::size_t i = 0; i + 5 <= r.size();) {
      if (r[i] == static_cast<unsigned char>(type)) return true;
      std::uint32_t len = (std::uint32_t(r[i + 1]) << 24) | (std::uint32_t(r[i + 2]) << 16) |
                          (std::uint32_t(r[i + 3]) << 8) | r[i + 4];
      i += 1 + len;
    }
    return false;
  }

 private:
  static bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve(Bytes script, Pace pace, bool close_after, bool answer) {
    if (!ok_ || !wait_readable(listener_, 10'000)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char head[4];
    if (read_exact(fd, head, 4)) {
      std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                          (std::uint32_t(head[2]) << 8) | head[3];
      Bytes rest(len >= 4 ? len - 4 : 0);
      got_startup_ = read_exact(fd, rest.data(), rest.size());
    }
    if (got_startup_ && dialogue_) {
      dialogue_(fd);
    } else if (got_startup_ && answer) {
      if (pace == Pace::at_once) {
        (void)!::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
      } else {
        for (unsigned char b : script) {
          if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    }
    if (!close_after || !answer) {
      unsigned char buf[4096];
      while (wait_readable(fd, 5'000)) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        received_.insert(received_.end(), buf, buf + r);
      }
    }
    ::close(fd);
  }

  Dialogue dialogue_;
  int listener_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  bool got_startup_ = false;
  Bytes received_;
  std::thread thread_;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A server that offers SCRAM-SHA-256 and answers the client's first message with `server_first` (given the
// client's nonce); once the client's final message has come, it sends `after_final`.
struct ScramServer {
  std::function<std::string(const std::string& nonce)> server_first;
  Bytes after_final;
  bool final_sent = false;

  FakeServer::Dialogue dialogue() {
    return [this](int fd) {
      send_all(fd, auth_request(10, bytes_of(std::string("SCRAM-SHA-256\0\0", 15))));
      auto first = read_message(fd);
      if (!first || first->first != 'p') return;
      std::string body(first->second.begin(), first->second.end());
      std::size_t at = body.find(",r=");
      if (at == std::string::npos) return;
      send_all(fd, auth_request(11, bytes_of(server_first(body.substr(at + 3)))));
      auto last = read_message(fd);
      final_sent = last && last->first == 'p';
      if (final_sent && !after_final.empty()) send_all(fd, after_final);
    };
  }
};

}  // namespace kd::db::testing
