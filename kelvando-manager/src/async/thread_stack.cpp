// Releasing the unused part of a thread's stack with madvise.
#include "async/thread_stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kd::manager {

namespace {

// Kept below the caller's frame: the frames of madvise's own call, the red zone and a signal handler.
constexpr std::uintptr_t stack_margin = 16 * 1024;

}  // namespace

void release_unused_stack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0, guard = 0;
  const bool known =
      ::pthread_attr_getstack(&attr, &base, &size) == 0 && ::pthread_attr_getguardsize(&attr, &guard) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The stack grows down from base + size; its lowest pages are the guard.
  const std::uintptr_t low = (reinterpret_cast<std::uintptr_t>(base) + guard + page - 1) & ~(page - 1);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < low + stack_margin) return;
  const std::uintptr_t high = (here - stack_margin) & ~(page - 1);
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace kd::manager
