// The check that ends db-init: an administrator login over TCP, TimescaleDB among the preloaded libraries,
// and the server's version.
#pragma once

#include "kd/async.hpp"
#include "kd/db/db_error.hpp"
#include "kd/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace kd::manager::database {

struct ServerCheckLimits {
  int attempts = 30;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds attempt_timeout{5000};
};

// The message of a failed administrator login or query.
std::string describe_admin_login_error(const db::ClientError& error);

// Logs in as kelvando_admin on 127.0.0.1 (retrying the connect only) and returns the server version.
awaitable<Result<std::string, ErrorText>> check_database_server(std::uint16_t port, std::string password,
                                                                ServerCheckLimits limits = {});

}  // namespace kd::manager::database
