// Raising the Manager's limit of open descriptors at start.
#include "service/open_file_limit.hpp"

#include "base/projects_file.hpp"
#include "kd/log.hpp"
#include "service/manager_task.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <fstream>

namespace kd::manager {

namespace {

// The largest number of descriptors a process may have, whatever its hard limit.
std::optional<std::uint64_t> kernel_open_files_bound() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t bound = 0;
  // A missing file, an unreadable number and zero all count as no known bound.
  if (in >> bound && bound > 0) return bound;
  return std::nullopt;
}

}  // namespace

std::uint64_t open_files_needed() {
  // With 256 projects this gives 256 * 6 + 512 = 2048.
  return projects_file_max_projects * descriptors_per_running_project + manager_own_descriptors;
}

std::optional<std::string> open_file_limit_warning(std::uint64_t limit) {
  if (limit >= open_files_needed()) return std::nullopt;
  return fmt::format(
      "The Manager may open at most {} files (RLIMIT_NOFILE), fewer than the {} that {} running projects need; "
      "some projects may fail to start. Raise the hard limit (LimitNOFILE= of the service, or ulimit -Hn)",
      limit, open_files_needed(), projects_file_max_projects);
}

std::optional<OpenFileLimit> raise_open_file_limit() {
  struct rlimit at_start {};
  if (::getrlimit(RLIMIT_NOFILE, &at_start) != 0) return std::nullopt;
  // Copied before the raise, so the returned value stays the starting limit whatever happens
  // below.
  const OpenFileLimit original{static_cast<std::uint64_t>(at_start.rlim_cur), static_cast<std::uint64_t>(at_start.rlim_max)};
  std::uint64_t target = original.hard;
  // An unlimited hard limit gives no number to aim for; without a kernel bound the target is the
  // soft limit, and nothing is raised.
  if (at_start.rlim_max == RLIM_INFINITY) target = kernel_open_files_bound().value_or(original.soft);
  // The soft limit is never lowered: soft 1024 with hard 4096 becomes 4096, while equal limits
  // skip the call.
  if (target > original.soft) {
    struct rlimit raised = at_start;
    raised.rlim_cur = static_cast<rlim_t>(target);
    // After a failure the old soft limit still holds, so the warning below has to judge that one.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) target = original.soft;
  }
  if (auto warning = open_file_limit_warning(target)) kd::log::warn(service_target, *warning);
  return original;
}

}  // namespace kd::manager
