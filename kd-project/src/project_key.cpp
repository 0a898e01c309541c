// The built-in project-file key. The build passes it as KD_PROJECT_FILE_KEY_HEX to this file alone.
#include "kd/project/project_key.hpp"

#include <openssl/crypto.h>

#include <string_view>

#ifndef KD_PROJECT_FILE_KEY_HEX
#error "KD_PROJECT_FILE_KEY_HEX must be defined by the build"
#endif

namespace kd::project {

namespace {

// Turns the key's hexadecimal text into a ProjectKey, two digits to a byte, and wipes the working
// copy of the bytes.
constexpr std::string_view key_hex = KD_PROJECT_FILE_KEY_HEX;
static_assert(key_hex.size() == 2 * ProjectKey::size, "the project-file key has 64 hexadecimal digits");

// The caller must pass a hexadecimal digit; whatever is not 0-9 or a-f is computed as A-F.
constexpr std::uint8_t nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

}  // namespace

ProjectKey built_in_project_key() {
  std::array<std::uint8_t, ProjectKey::size> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    bytes[i] = static_cast<std::uint8_t>(nibble(key_hex[2 * i]) << 4 | nibble(key_hex[2 * i + 1]));
  }
  ProjectKey key(bytes);
  // A plain memset of an array about to go out of scope could be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kd::project
