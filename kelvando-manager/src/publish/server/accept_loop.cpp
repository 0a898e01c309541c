// Accepting publish connections within their limits.
#include "publish/server/accept_loop.hpp"

#include "kd/log.hpp"
#include "kd/io_kind_text.hpp"
#include "publish/server/connection.hpp"
#include "publish/server/connection_threads.hpp"
#include "publish/server/listener.hpp"
#include "supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace kd::manager {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::string_view server_target = "kelvando_manager::publish::server";
// Keeps an accept error that persists, such as running out of file descriptors, from turning the
// loop into a busy spin.
constexpr std::chrono::milliseconds accept_error_pause{50};

// A sender that is gone counts as a stop, since nobody could raise the signal any more.
bool stopped(const WatchReceiver& signal) { return signal.value() || signal.sender_gone(); }

}  // namespace

awaitable<void> wait_for_stop(WatchReceiver signal) {
  while (!stopped(signal)) {
    // A change may leave the value false, so the loop tests it again; a false result from the wait
    // itself ends it.
    bool changed = co_await signal.changed();
    if (!changed) break;
  }
  co_return;
}

std::optional<ConnectionLimits::Claim> ConnectionLimits::try_claim(const std::shared_ptr<ConnectionLimits>& limits,
                                                                   const std::string& address) {
  // The total is claimed without the lock. A failed exchange reloads `open`, so the limit is
  // tested against the fresh value: if two callers both see 63, one makes it 64 and the other then
  // reads 64 and gets nothing.
  unsigned open = limits->open_.load();
  do {
    if (open >= max_publish_connections) return std::nullopt;
  } while (!limits->open_.compare_exchange_weak(open, open + 1));
  std::lock_guard lock(limits->mutex_);
  // This creates an entry at 0 for a new address. A refusal below needs a count of at least 8, so
  // it cannot leave an empty entry behind.
  unsigned& count = limits->counts_[address];
  if (count >= max_publish_connections_per_address) {
    // The permit was taken before the address was checked and has to go back, or each refusal
    // would shrink the total for good.
    limits->open_.fetch_sub(1);
    return std::nullopt;
  }
  ++count;
  return Claim(limits, address);
}

std::size_t ConnectionLimits::addresses() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

ConnectionLimits::Claim::~Claim() {
  // A moved-from claim holds a null pointer and releases nothing, so moving a claim into a task
  // does not free its place early.
  if (!limits_) return;
  {
    std::lock_guard lock(limits_->mutex_);
    auto it = limits_->counts_.find(address_);
    if (it != limits_->counts_.end()) {
      if (it->second <= 1)
        limits_->counts_.erase(it);
      else
        --it->second;
    }
  }
  // Given back last, so whoever takes this freed permit already finds the address's count lowered.
  limits_->open_.fetch_sub(1);
}

namespace {

// Accepts until cancelled (by a stop) or until an accept fails after a stop; each connection is served on the
// next connection thread in turn, with that thread's TLS configuration.
awaitable<void> accept_connections(tcp::acceptor& acceptor, const std::shared_ptr<PublishState>& state,
                                   const WatchReceiver& listener_stop, const WatchReceiver& shutdown,
                                   const std::shared_ptr<DrainList>& drains) {
  // Shared with every claim, so connections that outlive this loop can still release their places.
  auto limits = std::make_shared<ConnectionLimits>();
  auto executor = co_await asio::this_coro::executor;
  ConnectionThreads& threads = ConnectionThreads::of(*state->supervisor);
  for (;;) {
    // Chosen before the accept because the new socket is bound to that thread's context as it is
    // made. The same number is handed on to pick the thread's TLS configuration.
    const std::size_t turn = threads.next_turn();
    tcp::endpoint peer;
    auto [ec, stream] = co_await acceptor.async_accept(threads.at(turn), peer, as_tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped(listener_stop) || stopped(shutdown)) co_return;
      kd::log::debug(server_target, fmt::format("publish accept failed: {}", io_kind_text(ec.value())));
      asio::steady_timer pause(executor, accept_error_pause);
      (void)co_await pause.async_wait(as_tuple_awaitable);
      // The result of the wait is dropped, so a cancellation during the pause is looked up in the
      // coroutine's own state, and the loop ends here without starting another accept.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) co_return;
      continue;
    }
    // The address leaves out the port, so all connections from one client address share one count.
    std::string address = peer.address().to_string();
    auto claim = ConnectionLimits::try_claim(limits, address);
    if (!claim) continue;  // the stream is dropped: closed without a byte
    // Fetched beforehand because the order in which call arguments are evaluated is unspecified,
    // and the stream is moved from in the same call.
    auto stream_executor = stream.get_executor();
    asio::co_spawn(stream_executor,
                   serve_publish_connection(std::move(stream), turn, std::move(address), std::move(*claim), state, drains),
                   [](std::exception_ptr) {});
  }
}

}  // namespace

awaitable<void> publish_accept_loop(tcp::acceptor acceptor, std::shared_ptr<ListeningSocket> socket,
                                    std::shared_ptr<PublishState> state, WatchReceiver listener_stop,
                                    WatchReceiver shutdown) {
  // The stop signals are raced against the whole loop once; whichever comes first, the connections that
  // serve are told to drain.
  auto drains = std::make_shared<DrainList>();
  // The accept loop gets references to this coroutine's own variables, which stay valid because it
  // is awaited here and not spawned.
  if (!stopped(listener_stop) && !stopped(shutdown))
    (void)co_await (accept_connections(acceptor, state, listener_stop, shutdown, drains) || wait_for_stop(listener_stop) ||
                    wait_for_stop(shutdown));
  // Only posts the drain to each connection and does not wait, so busy connections may still be
  // running when this coroutine returns.
  drains->stop_all();
  socket->close([&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  co_return;
}

}  // namespace kd::manager
