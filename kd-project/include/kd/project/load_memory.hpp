// What loads of project files keep for the next load, and its hand-back.
#pragma once

namespace kd::project {

// Loads of small project files keep the memory their files were read into (a few megabytes at most, wiped)
// for the next load. This unmaps all of it; a caller that has run many loads calls it once they are over.
void release_kept_load_memory();

}  // namespace kd::project
