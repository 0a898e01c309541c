// The publish listener's lifetime: the service start, the bind and listen, and the stop.
#pragma once

#include "async/watch_flag.hpp"
#include "kd/result.hpp"
#include "publish/state/publish_state.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view publish_api_prefix = "/kd-publish/v1";
inline constexpr int publish_listen_backlog = 128;

// The listening socket as the stop sees it: the stop shuts it down (new connections are refused at once)
// while the accept loop, which owns it, closes it when it ends. The mutex keeps the stop from touching a
// descriptor that the loop has already closed.
class ListeningSocket {
 public:
  explicit ListeningSocket(int fd) : fd_(fd) {}
  void shut_down();
  // Called by the accept loop with its closing step.
  template <class Close>
  void close(Close&& close_socket) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_socket();
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool closed_ = false;
};

// What `listener` of the state holds while a listener runs.
class ListenerHandle {
 public:
  ListenerHandle(WatchSender stop, std::shared_ptr<ListeningSocket> socket)
      : stop_(std::move(stop)), socket_(std::move(socket)) {}
  // Tells the accept loop to end and refuses new connections before it returns.
  void stop();

 private:
  WatchSender stop_;
  std::shared_ptr<ListeningSocket> socket_;
};

// Starts the staging clean-up and, when publishing is enabled, the listener (a failure only warns). The
// caller has awaited remove_stale_staging_folders_async first.
void run_publish_service(const std::shared_ptr<PublishState>& state);

// Binds 0.0.0.0 (127.0.0.1 with loopback) at `port`, listens and spawns the accept loop. The error text
// ("Port {port} is in use", "Cannot listen on port {port} ({error})") is also kept as the last start error.
Result<void, ErrorText> start_publish_listener(const std::shared_ptr<PublishState>& state, std::uint16_t port);

// Ends the running accept loop, if any; open connections drain on their own.
void stop_publish_listener(PublishState& state);

}  // namespace kd::manager
