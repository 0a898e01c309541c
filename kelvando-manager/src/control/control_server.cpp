// Accepting control clients: one connection task per client, at most 32 at once.
#include "control/control_server.hpp"

#include "async/task_handle.hpp"
#include "control/control_connection.hpp"
#include "control/open_connections.hpp"
#include "kd/log.hpp"
#include "publish/server/connection_threads.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace kd::manager {

using namespace asio::experimental::awaitable_operators;

namespace {

// One of the connection permits, given back when the connection task ends.
class ConnectionPermit {
 public:
  static std::optional<ConnectionPermit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& in_use) {
    std::size_t now = in_use->load();
    do {
      if (now >= max_control_connections) return std::nullopt;
    } while (!in_use->compare_exchange_weak(now, now + 1));
    return ConnectionPermit(in_use);
  }
  ConnectionPermit(ConnectionPermit&& other) noexcept : in_use_(std::move(other.in_use_)) {}
  ConnectionPermit(const ConnectionPermit&) = delete;
  ~ConnectionPermit() {
    if (in_use_) in_use_->fetch_sub(1);
  }

 private:
  explicit ConnectionPermit(std::shared_ptr<std::atomic<std::size_t>> in_use) : in_use_(std::move(in_use)) {}
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

awaitable<void> control_connection_task(ControlSocket socket, ControlContext context, ConnectionPermit permit,
                                        std::uint64_t connection_id) {
  co_await handle_control_connection(std::move(socket), std::move(context), connection_id);
  (void)permit;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // The client went before it was accepted: as a pipe client that connected and closed, nothing to serve.
  return ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

awaitable<void> control_accept_loop(kd::win::PipeInstance first_instance, std::string pipe_name, ControlContext context,
                                    WatchReceiver shutdown) {
  (void)pipe_name;
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), first_instance.release(), ec);
  if (ec) {
    kd::log::warn(control_target, fmt::format("Control pipe connection failed ({})", ec.message()));
    (void)co_await shutdown.changed();
    co_return;
  }
  auto in_use = std::make_shared<std::atomic<std::size_t>>(0);
  ConnectionThreads& threads = ConnectionThreads::of(*context.supervisor);

  for (;;) {
    // Each connection lives on one connection thread, a context of one thread: its reads, replies, writer and
    // timers complete where it runs, never handed to another thread first.
    auto next = co_await (acceptor.async_accept(threads.next(), as_tuple_awaitable) || shutdown.changed());
    if (next.index() == 1) break;
    auto [accept_error, socket] = std::move(std::get<0>(next));
    if (accept_error) {
      if (is_transient_accept_error(accept_error)) continue;
      kd::log::warn(control_target, fmt::format("Control pipe connection failed ({} (os error {}))",
                                                accept_error.message(), accept_error.value()));
      // A lasting failure (no file descriptors left, say) must not turn the loop into a busy spin.
      asio::steady_timer pause(executor, accept_retry_pause);
      auto paused = co_await (pause.async_wait(as_tuple_awaitable) || shutdown.changed());
      if (paused.index() == 1) break;
      continue;
    }
    auto permit = ConnectionPermit::try_take(in_use);
    if (!permit) {
      kd::log::warn(control_target, "Too many control connections; closing the new one");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = next_control_connection_id();
    auto thread = socket.get_executor();
    TaskHandle task =
        spawn_task(thread, control_connection_task(ControlSocket(std::move(socket)), context, std::move(*permit), id));
    if (context.connections) context.connections->set_task(id, std::move(task));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace kd::manager
