// The system random generator through OpenSSL, with its error text.
#include "publish/keys/pairing_random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <string>

namespace kd::manager {

// Fills the span from OpenSSL and turns a failure into text. The error queue is cleared before the
// call, so the code read afterwards does not come from an earlier failure on the same thread.
Result<void, ErrorText> system_random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes its count as an int.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return ErrorText::of("too many random bytes asked for");
  ERR_clear_error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  const unsigned long code = ERR_get_error();
  if (code == 0) return ErrorText::of("the system random generator failed");
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return ErrorText::of(std::string(text.data()));
}

}  // namespace kd::manager
