// The login guard: reads the server's messages during a login and stops any request for a password method
// other than SCRAM-SHA-256 before the PostgreSQL client can answer it.
#pragma once

#include "kd/db/db_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kd::db {

class AuthWatcher {
 public:
  enum class Outcome { keep_watching, finished };

  // Bounds of a message's length field (it counts itself and the body, not the type byte).
  static constexpr std::uint32_t min_length = 4;
  static constexpr std::uint32_t max_length = 65536;

  // Takes the bytes just read from the server. Finished after authentication OK; an I/O error for a
  // malformed length ("invalid data") or an auth request other than SASL (the InsecureAuth error).
  Result<Outcome, IoCause> feed(std::span<const unsigned char> bytes);

  bool finished() const { return finished_; }
  // The bytes kept: at most one incomplete message.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<unsigned char> buffer_;
  bool finished_ = false;
};

// Reads a 32-bit big-endian number.
inline std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

}  // namespace kd::db
