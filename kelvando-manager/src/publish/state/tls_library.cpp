// The TLS library's last error as a message.
#include "publish/state/tls_library.hpp"

#include <openssl/err.h>

namespace kd::manager {

std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

}  // namespace kd::manager
