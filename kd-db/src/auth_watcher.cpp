// The framing of server messages during a login and the verdict on authentication requests.
#include "kd/db/auth_watcher.hpp"

namespace kd::db {

namespace {

// Joins the bytes of successive reads, cuts them into messages and judges each 'R' message by its
// request code. OK finishes the watch, the three SASL codes let it go on, and any other code
// returns the insecure-auth error. An incomplete message waits in the buffer for the next call.
constexpr std::uint32_t auth_ok = 0;
constexpr std::uint32_t auth_sasl = 10;
constexpr std::uint32_t auth_sasl_continue = 11;
constexpr std::uint32_t auth_sasl_final = 12;
constexpr std::size_t header_bytes = 5;       // type byte and length
constexpr std::size_t auth_request_bytes = 9;  // header and request code

IoCause invalid_message() {
  return IoCause{IoError::of_kind(IoKind::invalid_data, "invalid message from the database server"), false};
}

}  // namespace

Result<AuthWatcher::Outcome, IoCause> AuthWatcher::feed(std::span<const unsigned char> bytes) {
  if (finished_) return Outcome::finished;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (buffer_.size() - pos >= header_bytes) {
    const unsigned char* msg = buffer_.data() + pos;
    std::uint32_t length = read_be32(msg + 1);
    if (length < min_length || length > max_length) return invalid_message();
    if (msg[0] == 'R') {
      // The length omits the type byte, so the 9 bytes of header and code need a length of at
      // least 8.
      if (length < auth_request_bytes - 1) return invalid_message();
      // The code is judged once these 9 bytes are in, without waiting for the rest of the message.
      if (buffer_.size() - pos < auth_request_bytes) break;
      std::uint32_t code = read_be32(msg + header_bytes);
      if (code == auth_ok) {
        finished_ = true;
        buffer_ = {};
        return Outcome::finished;
      }
      if (code != auth_sasl && code != auth_sasl_continue && code != auth_sasl_final) {
        return make_insecure_auth_error();
      }
    }
    if (buffer_.size() - pos < 1 + std::size_t(length)) break;
    pos += 1 + std::size_t(length);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return Outcome::keep_watching;
}

}  // namespace kd::db
