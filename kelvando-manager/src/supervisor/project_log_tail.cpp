// Reading the tail of a project's runtime log on the blocking pool.
#include "supervisor/project_log_tail.hpp"

#include "kd/io_kind_text.hpp"
#include "log/log_tail.hpp"
#include "supervisor/project_lookup.hpp"
#include "supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace kd::manager {

// Resolves the project text to an id, takes the log path from that project's state directory and
// reads the file on the Supervisor's blocking pool, so that file access does not hold up the
// coroutine's executor.
awaitable<Result<std::vector<std::string>, ControlError>> read_runtime_log_tail(Supervisor& supervisor,
                                                                                std::string_view project,
                                                                                std::uint32_t lines) {
  KD_CO_TRY(std::string uuid, find_project_by_name(supervisor, project));
  const auto path = supervisor.state_dir(uuid).runtime_log();
  // More than the cap is cut without an error: 5000 asked gives at most 2000, and 0 stays 0.
  const std::size_t wanted = std::min(lines, max_log_tail_lines);
  auto read = co_await run_blocking(supervisor.blocking(), [&path, wanted] { return read_recent_log_lines(path, wanted); });
  // Two layers can fail: the outer result when the job itself did not complete, the inner one when
  // the read did, with its io kind.
  if (!read) co_return control_error(ErrorCode::internal, "Cannot read the log");
  if (!*read) co_return control_error(ErrorCode::internal, fmt::format("Cannot read the log ({})", io_kind_text(read->error())));
  co_return std::move(**read);
}

}  // namespace kd::manager
