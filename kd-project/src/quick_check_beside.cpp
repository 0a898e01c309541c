// The quick check on its own connection and thread, and the fallback onto the load's connection.
#include "quick_check_beside.hpp"

#include <system_error>
#include <utility>

namespace kd::project {

QuickCheckBeside::QuickCheckBeside(const ProjectConnection& connection, bool beside) : connection_(connection) {
  if (!beside) return;
  auto side = ImageConnection::open_beside(connection);
  if (!side) return;
  side_.emplace(std::move(*side));
  try {
    thread_ = std::thread([this] {
      try {
        outcome_.emplace(run_quick_check(side_->db()));
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    side_.reset();  // no thread: the check runs on the load's connection
  }
}

QuickCheckBeside::~QuickCheckBeside() {
  if (thread_.joinable()) thread_.join();
}

Result<std::string, ProjectLoadError> QuickCheckBeside::result() {
  if (!thread_.joinable()) return run_quick_check(connection_.db());
  thread_.join();
  side_.reset();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(*outcome_);
}

}  // namespace kd::project
