// Giving back the pages of the calling thread's stack that lie below what it uses now.
#pragma once

namespace kd::manager {

// A thread of the blocking pool keeps every stack page a deep job once touched (a project check reaches
// some 70 KB down), although it sits idle afterwards near the top of its stack. This hands the pages below
// the caller's frame (less a margin) back to the system; a later deep call gets fresh zeroed pages.
// Only for threads made by pthread_create (not the process's main thread).
void release_unused_stack();

}  // namespace kd::manager
