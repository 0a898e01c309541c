// The restart back-off.
#include "supervisor/restart_backoff.hpp"

#include <algorithm>

namespace kd::manager {

std::chrono::seconds RestartBackoff::next_delay(std::chrono::nanoseconds ran_for) {
  if (std::chrono::duration_cast<std::chrono::seconds>(ran_for) >= restart_long_run)
    failures_ = 1;
  else if (failures_ < UINT32_MAX)
    ++failures_;
  // One failure gives 1 << 1 = 2 s, five give 32 s; from six on it is 64 s, cut to 60 s below.
  std::chrono::seconds delay(std::int64_t{1} << std::min(failures_, restart_max_exponent));
  return std::min(delay, restart_max_delay);
}

}  // namespace kd::manager
