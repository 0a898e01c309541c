// The process-wide configuration of the database engine, applied once before its first use.
#pragma once

namespace kd::project {

// Gives the engine this library's memory methods and turns its global memory statistics off (they serialise
// every allocation of every connection on one mutex) before anything else of the engine runs. Called by every
// entry point that reaches the engine; the work is done once per process, on the first call.
void prepare_database_engine();

}  // namespace kd::project
