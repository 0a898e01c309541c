// A password held only as long as it is needed: kd-core's secret text, under the names of this library.
#pragma once

#include "kd/secret_text.hpp"

namespace kd::backup {

using kd::redacted_text;
using kd::SecretText;

}  // namespace kd::backup
