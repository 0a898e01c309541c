// The archive password of a schedule: protected with the machine key under the schedule password label and
// stored as Base64; unprotected again by the backup job.
#pragma once

#include "base/control_error.hpp"
#include "kd/control/secret_text.hpp"
#include "kd/result.hpp"

#include <string>
#include <string_view>

namespace kd::manager {

inline constexpr std::string_view stored_password_damaged_text = "the stored backup password is damaged";
inline constexpr std::string_view stored_password_foreign_text =
    "the stored backup password cannot be read on this computer; set it again";

// The stored form (standard Base64 with padding) of the protected UTF-8 bytes, or internal
// "Cannot protect the password ({})".
Result<std::string, ControlError> protect_schedule_password(std::string_view plain);

// The plain password of a stored form: "the stored backup password is damaged" when it is not Base64 or
// the protected bytes are not UTF-8, "... cannot be read on this computer; set it again" when the machine
// key refuses them (another machine's key, a changed byte, another label).
Result<control::SecretText, ErrorText> unprotect_schedule_password(std::string_view stored);

}  // namespace kd::manager
