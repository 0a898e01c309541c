// The login relay: the private Unix socket for libpq, the vetted login and the splice(2) pumps after it.
#include "login_relay.hpp"

#include "kd/log.hpp"
#include "kd/unique_fd.hpp"

#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace kd::db {

namespace {

constexpr std::string_view log_target = "kd_db::scram";
constexpr std::size_t login_read_bytes = 16 * 1024;
constexpr int pump_pipe_bytes = 1 << 20;   // asked for; the kernel may give less
constexpr std::size_t splice_bytes = 1 << 20;

IoError io_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::of_kind(IoKind::other, ec.message());
}

// Moves bytes from one socket to another through a pipe until the source ends: true at its end of file,
// false when a socket was closed under the pump (operation aborted), an error for a failed read or write.
template <class From, class To>
awaitable<Result<bool, IoError>> splice_pump(From& from, To& to) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return IoError::last();
  UniqueFd pipe_out(fds[0]), pipe_in(fds[1]);
  (void)::fcntl(pipe_in.get(), F_SETPIPE_SZ, pump_pipe_bytes);
  for (;;) {
    if (!from.is_open() || !to.is_open()) co_return false;
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe_in.get(), nullptr, splice_bytes,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return IoError::last();
      auto [ec] = co_await from.async_wait(From::wait_read, as_tuple_awaitable);
      if (ec) co_return false;
      continue;
    }
    while (n > 0) {
      ssize_t m = ::splice(pipe_out.get(), nullptr, to.native_handle(), nullptr, static_cast<std::size_t>(n),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return IoError::last();
        auto [ec] = co_await to.async_wait(To::wait_write, as_tuple_awaitable);
        if (ec) co_return false;
        continue;
      }
      n -= m;
    }
  }
}

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

}  // namespace

LoginRelay::LoginRelay(asio::ip::tcp::socket server, std::string application, std::string_view password)
    : server_(std::move(server)),
      acceptor_(server_.get_executor()),
      client_(server_.get_executor()),
      application_(std::move(application)),
      password_(password) {}

LoginRelay::~LoginRelay() { remove_listener(); }

Result<std::shared_ptr<LoginRelay>, IoError> LoginRelay::open(asio::ip::tcp::socket server, std::uint16_t port,
                                                              std::string application, std::string_view password) {
  // splice(2) into a socket whose peer has gone raises SIGPIPE; the relay wants EPIPE instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  std::shared_ptr<LoginRelay> relay(new LoginRelay(std::move(server), std::move(application), password));
  std::string pattern = (temp_root() / "kd-db-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return IoError::last();  // mkdtemp makes it 0700
  relay->folder_ = pattern;
  relay->socket_path_ = relay->folder_ / (".s.PGSQL." + std::to_string(port));
  boost::system::error_code ec;
  relay->acceptor_.open(asio::local::stream_protocol(), ec);
  if (!ec) relay->acceptor_.bind(asio::local::stream_protocol::endpoint(relay->socket_path_.string()), ec);
  if (!ec) relay->acceptor_.listen(1, ec);
  if (ec) return io_error_of(ec);
  return relay;
}

void LoginRelay::remove_listener() {
  if (folder_.empty()) return;
  ::unlink(socket_path_.c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

void LoginRelay::spawn() {
  auto self = shared_from_this();
  asio::co_spawn(server_.get_executor(), run(self), asio::detached);
}

void LoginRelay::close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  client_.close(ignored);
  server_.close(ignored);
  remove_listener();
}

void LoginRelay::fail(IoCause cause) {
  if (!failure_) failure_ = std::move(cause);
  close();
}

awaitable<void> LoginRelay::run(std::shared_ptr<LoginRelay> self) {
  (void)self;  // holds the relay for as long as the task runs
  auto [ec] = co_await acceptor_.async_accept(client_, as_tuple_awaitable);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  remove_listener();
  if (ec) {
    close();
    co_return;
  }
  // Only this process may take the login: the folder is private, and the peer's pid must be ours.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(client_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getpid()) {
    close();
    co_return;
  }
  client_.native_non_blocking(true, ignored);
  server_.native_non_blocking(true, ignored);
  using namespace asio::experimental::awaitable_operators;
  co_await (upstream() && downstream());
  if (logged_in_ && !client_ended_) {
    std::string reason = failure_ ? io_reason(failure_->error) : std::string("connection failed");
    log::warn(log_target, "Kelvando Database connection closed",
              {log::text("application", application_), log::text("error", reason)});
  }
}

awaitable<void> LoginRelay::upstream() {
  auto r = co_await splice_pump(client_, server_);
  if (r && *r) client_ended_ = true;  // libpq closed its end
  if (!r && !closed_ && !failure_) failure_ = IoCause{r.error(), false};
  close();
}

awaitable<void> LoginRelay::downstream() {
  if (co_await relay_login()) {
    auto r = co_await splice_pump(server_, client_);
    if (!r && !closed_ && !failure_) failure_ = IoCause{r.error(), false};
  }
  close();
}

awaitable<bool> LoginRelay::relay_login() {
  std::vector<unsigned char> buffer(login_read_bytes);
  for (;;) {
    auto [ec, n] = co_await server_.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
    if (ec) {
      // The server's end of file reaches libpq as its own "closed the connection" error.
      if (ec != asio::error::eof && !closed_) fail(IoCause{io_error_of(ec), false});
      co_return false;
    }
    std::span<const unsigned char> bytes(buffer.data(), n);
    if (!watcher_.finished()) {
      auto verdict = watcher_.feed(bytes);
      if (!verdict) {
        fail(verdict.error());  // both ends close before libpq sees the request
        co_return false;
      }
    }
    frames_.insert(frames_.end(), bytes.begin(), bytes.end());
    std::vector<unsigned char> forward;
    if (!co_await take_login_messages(forward)) co_return false;
    if (ready_for_query_) logged_in_ = true;
    if (!forward.empty()) {
      auto [wec, written] = co_await asio::async_write(client_, asio::buffer(forward), as_tuple_awaitable);
      if (wec) co_return false;
    }
    if (ready_for_query_) co_return true;
  }
}

awaitable<bool> LoginRelay::take_login_messages(std::vector<unsigned char>& forward) {
  std::size_t pos = 0;
  while (frames_.size() - pos >= 5) {
    const unsigned char* msg = frames_.data() + pos;
    std::uint32_t length = read_be32(msg + 1);
    if (length < AuthWatcher::min_length || length > AuthWatcher::max_length) {
      // Not a login any more that we can follow (the watcher has finished); libpq judges the rest.
      ready_for_query_ = true;
      break;
    }
    const std::size_t size = 1 + std::size_t(length);
    if (frames_.size() - pos < size) break;
    if (msg[0] == 'R' && length >= 8) {
      std::uint32_t code = read_be32(msg + 5);
      if (code != 0) {
        // A SASL request (the watcher let no other through): answered here, never seen by libpq.
        std::vector<unsigned char> data(msg + 9, msg + size);
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos = 0;
        if (!co_await answer_sasl(code, data)) co_return false;
        continue;
      }
      if (scram_ && !server_proved_) {
        fail(IoCause{IoError::of_kind(IoKind::invalid_data, "invalid message from the database server"), false,
                     "the server ended the SCRAM-SHA-256 exchange without proving that it knows the password"});
        co_return false;
      }
    }
    if (msg[0] == 'E' && !first_error_) {
      ServerError error;
      std::size_t i = 5;
      while (i < size && msg[i] != 0) {
        char field = static_cast<char>(msg[i++]);
        std::size_t start = i;
        while (i < size && msg[i] != 0) ++i;
        std::string value(reinterpret_cast<const char*>(msg + start), i - start);
        ++i;
        if (field == 'C') error.code = value;
        if (field == 'M') error.message = value;
      }
      first_error_ = std::move(error);
    }
    if (msg[0] == 'Z') ready_for_query_ = true;
    forward.insert(forward.end(), msg, msg + size);
    pos += size;
  }
  if (ready_for_query_) {
    // What follows the login (or what could not be framed) goes to libpq as it came.
    forward.insert(forward.end(), frames_.begin() + static_cast<std::ptrdiff_t>(pos), frames_.end());
    frames_ = {};
  } else {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  co_return true;
}

awaitable<bool> LoginRelay::answer_sasl(std::uint32_t code, std::span<const unsigned char> data) {
  constexpr std::uint32_t sasl = 10, sasl_continue = 11;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto malformed = [&] {
    fail(IoCause{IoError::of_kind(IoKind::invalid_data, "invalid message from the database server"), false,
                 "the server's SCRAM-SHA-256 message is malformed"});
    return false;
  };
  if (code == sasl) {
    if (scram_) co_return malformed();
    // The mechanisms: names ended by NUL, the list by an empty name.
    bool offered = false;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\0', at);
      if (end == std::string_view::npos || end == at) break;
      offered = offered || text.substr(at, end - at) == scram_mechanism;
      at = end + 1;
    }
    if (!offered) {
      fail(make_insecure_auth_error());
      co_return false;
    }
    scram_ = std::make_unique<ScramExchange>(password_.view());
    password_.wipe();
    auto body = scram_->initial_response();
    co_return co_await send_to_server('p', body);
  }
  if (!scram_ || server_proved_) co_return malformed();
  if (code == sasl_continue) {
    if (auto taken = scram_->take_server_first(text); !taken) {
      fail(taken.error());
      co_return false;
    }
    // In steps, each short: the connect's time-out closes the relay, and the derivation stops with it.
    while (!scram_->derive_step()) {
      co_await asio::post(server_.get_executor(), use_awaitable);
      if (closed_) co_return false;
    }
    auto body = scram_->final_response();
    co_return co_await send_to_server('p', body);
  }
  if (auto checked = scram_->check_server_final(text); !checked) {
    fail(checked.error());
    co_return false;
  }
  server_proved_ = true;
  co_return true;
}

awaitable<bool> LoginRelay::send_to_server(char type, std::span<const unsigned char> body) {
  std::vector<unsigned char> message{static_cast<unsigned char>(type)};
  auto length = static_cast<std::uint32_t>(4 + body.size());
  for (int shift : {24, 16, 8, 0}) message.push_back(static_cast<unsigned char>(length >> shift));
  message.insert(message.end(), body.begin(), body.end());
  auto [ec, written] = co_await asio::async_write(server_, asio::buffer(message), as_tuple_awaitable);
  if (ec) {
    if (!closed_) fail(IoCause{io_error_of(ec), false});
    co_return false;
  }
  co_return true;
}

}  // namespace kd::db
