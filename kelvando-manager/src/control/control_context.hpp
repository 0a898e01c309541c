// What every part of the control socket works on: the Supervisor (with the blocking pool for file work) and
// the open connections, and the publish service.
#pragma once

#include "kd/async.hpp"

#include <memory>
#include <string_view>

namespace kd::manager {

class Supervisor;
class OpenConnections;
struct PublishState;

inline constexpr std::string_view control_target = "kelvando_manager::control";

struct ControlContext {
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<OpenConnections> connections;  // may be empty (tests)
  std::shared_ptr<PublishState> publish;         // empty when the publish service did not start
};

}  // namespace kd::manager
