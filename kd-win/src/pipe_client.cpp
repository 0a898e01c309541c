// Identifying a control socket client by its peer credentials.
#include "kd/win/pipe_client.hpp"

#include "kd/win/accounts.hpp"

#include <sys/socket.h>

namespace kd::win {

// The kernel recorded these credentials when the client connected, so nothing the client sends can
// alter them.
Result<PipeClient, IoError> identify_pipe_client(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return IoError::last();
  PipeClient client;
  client.sid = user_sid_string(cred.uid);
  auto name = account_name_of_uid(cred.uid);
  // A uid without an account name, or a failed lookup, is shown by its SID.
  client.account = (name && *name) ? **name : client.sid;
  client.is_admin = cred.uid == 0;
  return client;
}

}  // namespace kd::win
