// Which control clients may change the Manager's publishing: root, and in a console the Manager's own user.
#pragma once

#include "kd/win/pipe_client.hpp"

namespace kd::manager {

class Supervisor;

bool is_trusted_caller(const Supervisor& supervisor, const kd::win::PipeClient& client);

}  // namespace kd::manager
