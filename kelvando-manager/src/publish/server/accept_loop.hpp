// The accept loop of the publish listener, its connection limits, and the stop signal wait.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"
#include "publish/state/publish_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kd::manager {

class ListeningSocket;

inline constexpr unsigned max_publish_connections = 64;
inline constexpr unsigned max_publish_connections_per_address = 8;

// Completes once the signal is true or its sender is gone (at once when it already is).
awaitable<void> wait_for_stop(WatchReceiver signal);

// The connection permits and the open connections per client address.
class ConnectionLimits {
 public:
  class Claim;
  // A permit and one count of the address, or none (nothing is kept then).
  static std::optional<Claim> try_claim(const std::shared_ptr<ConnectionLimits>& limits, const std::string& address);
  std::size_t addresses() const;
  unsigned open() const { return open_.load(); }

 private:
  std::atomic<unsigned> open_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, unsigned> counts_;
};

// Released when dropped: the address's count first (its entry goes at 0), then the permit.
class ConnectionLimits::Claim {
 public:
  Claim(std::shared_ptr<ConnectionLimits> limits, std::string address)
      : limits_(std::move(limits)), address_(std::move(address)) {}
  Claim(Claim&&) = default;
  Claim& operator=(Claim&&) = default;
  ~Claim();

 private:
  std::shared_ptr<ConnectionLimits> limits_;
  std::string address_;
};

// Accepts connections until either signal, each served by its own task; the listening socket is closed
// when it returns.
awaitable<void> publish_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<ListeningSocket> socket,
                                    std::shared_ptr<PublishState> state, WatchReceiver listener_stop,
                                    WatchReceiver shutdown);

}  // namespace kd::manager
