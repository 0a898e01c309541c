// From which size a load hashes its file and checks its image on threads beside its own.
#pragma once

#include <cstdint>

namespace kd::project {

// Below this, a thread's start and a second connection's read of the schema cost more than the hash and the
// integrity check that they would take off the load's own thread: a small file is hashed as it is finished
// and its image checked after the readers.
inline constexpr std::uint64_t work_beside_least_bytes = std::uint64_t{4} << 20;

}  // namespace kd::project
