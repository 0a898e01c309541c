// The password of the Database's administrator role kelvando_admin, derived from the machine key so that
// no built-in value opens the server and every program on this machine builds the same one.
#pragma once

#include "kd/result.hpp"

#include <string>
#include <string_view>

namespace kd::db {

inline constexpr std::string_view admin_role = "kelvando_admin";
inline constexpr std::size_t admin_password_length = 19;

// 19 letters and digits from the machine key; with `create_key`, a missing key is created first. The
// error text names the key file.
Result<std::string, ErrorText> build_admin_password(bool create_key);

}  // namespace kd::db
