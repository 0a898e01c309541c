// The trusted-caller rule of the publish commands.
#include "control/trusted_caller.hpp"

#include "kd/win/accounts.hpp"
#include "supervisor/supervisor.hpp"

#include <optional>
#include <string>

namespace kd::manager {

namespace {

constexpr std::string_view local_system_sid = "S-1-5-18";

// Looked up once per process; none when it cannot be read.
const std::optional<std::string>& own_user_sid() {
  static const std::optional<std::string> sid = []() -> std::optional<std::string> {
    auto read = kd::win::current_user_sid_string();
    if (!read) return std::nullopt;
    return *read;
  }();
  return sid;
}

}  // namespace

bool is_trusted_caller(const Supervisor& supervisor, const kd::win::PipeClient& client) {
  if (client.is_admin || client.sid == local_system_sid) return true;
  if (!supervisor.config().console) return false;
  const auto& own = own_user_sid();
  return own && *own == client.sid;
}

}  // namespace kd::manager
