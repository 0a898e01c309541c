// The secret texts of requests (a backup password, a restore token): kd-core's, under the names of this
// library.
#pragma once

#include "kd/secret_text.hpp"

namespace kd::control {

using kd::SecretText;
using kd::wipe_string;

}  // namespace kd::control
