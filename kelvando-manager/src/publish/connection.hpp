// One publish connection: the TLS handshake, the HTTP/1.1 requests one after another, and the drain on a
// stop.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/async.hpp"
#include "publish/accept_loop.hpp"
#include "publish/publish_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kd::manager {

inline constexpr std::chrono::seconds handshake_limit{10};
inline constexpr std::chrono::seconds request_head_limit{30};
inline constexpr std::chrono::seconds reply_write_limit{60};
inline constexpr std::chrono::seconds drain_limit{30};
inline constexpr std::size_t request_head_max_bytes = 65536;

// Runs on the stream's own executor, a context of one thread (ConnectionThreads); the claim is given back
// when it ends.
awaitable<void> serve_publish_connection(asio::ip::tcp::socket stream, std::string client, ConnectionLimits::Claim claim,
                                         std::shared_ptr<PublishState> state, WatchReceiver listener_stop,
                                         WatchReceiver shutdown);

// "Sat, 19 Dec 2026 10:41:03 GMT"
std::string http_date(std::chrono::system_clock::time_point at);

}  // namespace kd::manager
