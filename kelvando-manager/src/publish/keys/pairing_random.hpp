// The random source of pairing: the system generator, or a stand-in that tests hand in.
#pragma once

#include "kd/result.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace kd::manager {

// Fills every byte of the span or fails with the generator's own error text.
using RandomFill = std::function<Result<void, ErrorText>(std::span<std::uint8_t>)>;

// The system random generator (OpenSSL's CSPRNG).
Result<void, ErrorText> system_random_fill(std::span<std::uint8_t> out);

}  // namespace kd::manager
