// What every part of the control socket works on: the Supervisor and the blocking pool for file work.
#pragma once

#include "kd/async.hpp"

#include <memory>
#include <string_view>

namespace kd::manager {

class Supervisor;
class OpenConnections;

inline constexpr std::string_view control_target = "kelvando_manager::control";

struct ControlContext {
  std::shared_ptr<Supervisor> supervisor;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<OpenConnections> connections;  // may be empty (tests)
};

}  // namespace kd::manager
