// One publish connection: the TLS handshake, the HTTP/1.1 requests one after another, and the drain on a
// stop.
#pragma once

#include "kd/async.hpp"
#include "publish/server/accept_loop.hpp"
#include "publish/state/publish_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kd::manager {

inline constexpr std::chrono::seconds handshake_limit{10};
inline constexpr std::chrono::seconds request_head_limit{30};
inline constexpr std::chrono::seconds reply_write_limit{60};
inline constexpr std::chrono::seconds drain_limit{30};
inline constexpr std::size_t request_head_max_bytes = 65536;

struct DrainState;

// The serving connections of one accept loop. Its stop tells each of them, on the connection's own thread,
// to drain (no further request; an idle connection ends at once, a busy one within the drain limit); a
// connection that comes to serve after the stop drains from its start.
class DrainList {
 public:
  // False when the stop has already come.
  bool join(const std::shared_ptr<DrainState>& drain);
  void leave(const DrainState* drain);
  void stop_all();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<DrainState>> members_;  // at most the connection limit
};

// Runs on the stream's own executor, connection thread `thread` (ConnectionThreads), with that thread's TLS
// configuration; the claim is given back when it ends.
awaitable<void> serve_publish_connection(asio::ip::tcp::socket stream, std::size_t thread, std::string client,
                                         ConnectionLimits::Claim claim, std::shared_ptr<PublishState> state,
                                         std::shared_ptr<DrainList> drains);

// "Sat, 19 Dec 2026 10:41:03 GMT"
std::string http_date(std::chrono::system_clock::time_point at);

}  // namespace kd::manager
