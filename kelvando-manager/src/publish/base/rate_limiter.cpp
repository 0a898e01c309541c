// The sliding-window rate limiter.
#include "publish/base/rate_limiter.hpp"

namespace kd::manager {

// Keeps a queue of event times per client and decides by its length once the old entries at the
// front are dropped. The public calls take the mutex first, since the helpers change the shared
// map and queues without locking. An event leaves at an age of 60 whole seconds; one later than
// `now` counts as age zero.
void RateLimiter::drop_stale(Events& events, Clock::time_point now) {
  while (!events.empty()) {
    auto age = now > events.front() ? std::chrono::duration_cast<std::chrono::seconds>(now - events.front())
                                    : std::chrono::seconds(0);
    if (age < window) break;
    events.pop_front();
  }
}

RateLimiter::Events& RateLimiter::events_of(std::string_view client, Clock::time_point now) {
  if (clients_.size() > purge_above_clients) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      drop_stale(it->second, now);
      // erase returns the next position; stepping on from an erased iterator would be undefined.
      it = it->second.empty() ? clients_.erase(it) : std::next(it);
    }
  }
  Events& events = clients_[std::string(client)];
  drop_stale(events, now);
  return events;
}

bool RateLimiter::allow(std::string_view client, std::size_t limit, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Events& events = events_of(client, now);
  if (events.size() >= limit) return false;
  events.push_back(now);
  return true;
}

bool RateLimiter::check_and_record(std::string_view client, std::size_t limit, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Events& events = events_of(client, now);
  // With a limit of 3, the fourth call is recorded and refused below and the fifth is refused
  // here, so the queue stops at 4.
  if (events.size() > limit) return false;
  events.push_back(now);
  return events.size() <= limit;
}

bool RateLimiter::is_limited(std::string_view client, std::size_t limit, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Looks up without events_of, which would create an entry for an unknown client.
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) return false;
  drop_stale(it->second, now);
  return it->second.size() >= limit;
}

std::size_t RateLimiter::clients() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace kd::manager
