// The machine key that protects the service's secrets, made by install: the service's user cannot create
// it in /var/lib/kelvando, only read it.
#pragma once

#include "kd/result.hpp"

namespace kd::manager::admin {

// Creates /var/lib/kelvando/machine.key when it is missing (root, group kelvando, 0640); an existing key is
// only checked.
Result<void, ErrorText> ensure_machine_key();

}  // namespace kd::manager::admin
