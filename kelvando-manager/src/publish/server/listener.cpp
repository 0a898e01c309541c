// Starting and stopping the publish listener.
#include "publish/server/listener.hpp"

#include "kd/log.hpp"
#include "publish/server/accept_loop.hpp"
#include "publish/server/connection_threads.hpp"
#include "publish/state/staging_cleanup.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

namespace kd::manager {

namespace {

using asio::ip::tcp;

// Words the error of listen_on for start_publish_listener, which both returns the text and keeps
// it. Only address_in_use has a wording of its own; any other code goes through IoError by its
// number, which is an errno value here.
std::string start_error_text(std::uint16_t port, const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return fmt::format("Port {} is in use", port);
  return fmt::format("Cannot listen on port {} ({})", port, IoError::from_errno(ec.value()).text());
}

// A close-on-exec, non-blocking IPv4 socket bound and listening; address reuse lets a restart bind the port
// while old connections of the previous listener are still in TIME_WAIT, and still refuses a second
// listener on the port.
Result<tcp::acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& executor, bool loopback,
                                                          std::uint16_t port) {
  boost::system::error_code ec;
  // Both flags are set by the socket call itself, so another thread that forks and runs a program
  // in between cannot leak the descriptor into it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  tcp::acceptor acceptor(executor);
  // The acceptor owns the descriptor only once assign succeeds, hence the close by hand on this
  // path alone; on the later failures its destructor closes it.
  if (acceptor.assign(tcp::v4(), fd, ec); ec) {
    ::close(fd);
    return ec;
  }
  auto address = loopback ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Each step runs only while ec is clear, so ec keeps the first failure. The reuse option has to
  // be set before the bind to affect it.
  if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
  if (!ec) acceptor.listen(publish_listen_backlog, ec);
  if (ec) return ec;
  return acceptor;
}

}  // namespace

void ListeningSocket::shut_down() {
  std::lock_guard lock(mutex_);
  // Once the loop has closed the socket, the system may give the same number to an unrelated
  // descriptor, which a shutdown would then hit.
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void ListenerHandle::stop() {
  (void)stop_.send(true);
  // The stop flag is sent before this, so an accept that ends because of the shutdown finds the
  // stop already signalled.
  socket_->shut_down();
  stop_.close();
}

void run_publish_service(const std::shared_ptr<PublishState>& state) {
  // The stale staging folders are gone already (remove_stale_staging_folders_async, awaited first).
  asio::co_spawn(state->supervisor->executor(), staging_cleanup_task(state, state->shutdown), asio::detached);
  std::uint16_t port = 0;
  {
    // The lock is held in this block only, because start_publish_listener takes it again itself.
    auto held = state->lock();
    if (!held->enabled) return;
    port = state->effective_port(held);
  }
  if (auto started = start_publish_listener(state, port); !started)
    kd::log::warn(publish_target, fmt::format("Cannot start the publish listener on port {}: {}", port, started.error().text()));
}

Result<void, ErrorText> start_publish_listener(const std::shared_ptr<PublishState>& state, std::uint16_t port) {
  auto executor = ConnectionThreads::of(*state->supervisor).accept_executor();
  auto acceptor = listen_on(executor, state->loopback, port);
  if (!acceptor) {
    std::string text = start_error_text(port, acceptor.error());
    state->lock()->last_start_error = text;
    return ErrorText::of(std::move(text));
  }
  auto socket = std::make_shared<ListeningSocket>(acceptor->native_handle());
  auto [stop, stop_receiver] = make_watch(false);
  asio::co_spawn(executor,
                 publish_accept_loop(std::move(*acceptor), socket, state, std::move(stop_receiver), state->shutdown),
                 [](std::exception_ptr) {});
  auto handle = std::make_shared<ListenerHandle>(std::move(stop), std::move(socket));
  auto held = state->lock();
  // The new socket is bound before the old listener is stopped: if the bind fails, the function
  // has returned above and the old listener keeps running. The stop takes the socket's mutex while
  // the state is locked, so a closing step given to ListeningSocket::close must not lock the
  // state.
  if (held->listener) held->listener->stop();
  held->listener = std::move(handle);
  held->last_start_error.reset();
  kd::log::info(publish_target, fmt::format("Publish listener started (https, {})", publish_api_prefix),
                {kd::log::unsigned_number("port", port)});
  return {};
}

void stop_publish_listener(PublishState& state) {
  auto held = state.lock();
  // Moving the handle out leaves the state without a listener, so a second stop returns at the
  // next check.
  auto handle = std::move(held->listener);
  if (!handle) return;
  handle->stop();
  kd::log::info(publish_target, "Publish listener stopped");
}

}  // namespace kd::manager
