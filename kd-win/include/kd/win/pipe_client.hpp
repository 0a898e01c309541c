// The identity of a control socket client, from the kernel's peer credentials.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <string>

namespace kd::win {

struct PipeClient {
  std::string sid;      // "S-1-5-18" for root, else "S-1-22-1-<uid>"
  std::string account;  // "<computer name>\<user>", the SID string when the user database does not know it
  bool is_admin = false;  // uid 0
};

// Identifies the peer of a connected Unix socket (SO_PEERCRED: the credentials at connect time).
Result<PipeClient, IoError> identify_pipe_client(int connected_fd);

}  // namespace kd::win
