// RateLimiter: counted events per client address within a sliding window of 60 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kd::manager {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{60};
  // Beyond this many clients a call first drops every client whose events are all stale.
  static constexpr std::size_t purge_above_clients = 10000;

  // Counts one event for the client; true when it is within `limit`. With `limit` events in the window one
  // more is recorded and refused; later calls are refused without recording until events age out.
  bool check_and_record(std::string_view client, std::size_t limit) { return check_and_record(client, limit, Clock::now()); }
  bool check_and_record(std::string_view client, std::size_t limit, Clock::time_point now);

  // Records one event only when fewer than `limit` are in the window; a refused call records nothing.
  bool allow(std::string_view client, std::size_t limit) { return allow(client, limit, Clock::now()); }
  bool allow(std::string_view client, std::size_t limit, Clock::time_point now);

  // True when the client holds `limit` or more events in the window; records nothing and makes no entry.
  bool is_limited(std::string_view client, std::size_t limit) { return is_limited(client, limit, Clock::now()); }
  bool is_limited(std::string_view client, std::size_t limit, Clock::time_point now);

  std::size_t clients() const;

 private:
  using Events = std::deque<Clock::time_point>;
  static void drop_stale(Events& events, Clock::time_point now);
  // The client's queue without its stale events (made when missing), after the purge of a full map.
  Events& events_of(std::string_view client, Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Events> clients_;
};

}  // namespace kd::manager
