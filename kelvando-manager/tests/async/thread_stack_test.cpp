// Giving back a thread's unused stack: the pages below the caller go, every frame above it stays intact,
// and the thread can go deep again afterwards.
#include "async/thread_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kd::manager {
namespace {

constexpr std::size_t frame_bytes = 4096;

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// The lowest usable address of the calling thread's stack (above its guard).
std::uintptr_t stack_low() {
  pthread_attr_t attr;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  void* base = nullptr;
  std::size_t size = 0, guard = 0;
  ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_getguardsize(&attr, &guard);
  ::pthread_attr_destroy(&attr);
  return (reinterpret_cast<std::uintptr_t>(base) + guard + page_size() - 1) & ~(page_size() - 1);
}

// Resident pages in [low, high).
std::size_t resident_pages(std::uintptr_t low, std::uintptr_t high) {
  if (high <= low) return 0;
  std::vector<unsigned char> in((high - low + page_size() - 1) / page_size());
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(low), high - low, in.data()), 0);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Goes `depth` frames of a page each down the stack, each filled with its own pattern, runs `at_bottom`
// there, and checks every frame's pattern on the way back up. The frames live on the real stack, never
// on a sanitizer's side stack.
__attribute__((noinline, no_sanitize_address)) bool descend(int depth, const std::function<void()>& at_bottom) {
  volatile unsigned char frame[frame_bytes];
  for (std::size_t i = 0; i < frame_bytes; ++i) frame[i] = static_cast<unsigned char>(depth * 31 + i);
  bool below = true;
  if (depth > 0) {
    below = descend(depth - 1, at_bottom);
  } else {
    at_bottom();
  }
  for (std::size_t i = 0; i < frame_bytes; ++i)
    if (frame[i] != static_cast<unsigned char>(depth * 31 + i)) return false;
  return below;
}

// Runs `body` on a new thread with `stack_bytes` of stack (0: the default).
void on_thread(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (stack_bytes != 0) ::pthread_attr_setstacksize(&attr, stack_bytes);
  struct Start {
    void (*body)(void*);
    void* arg;
  } start{body, arg};
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* s = static_cast<Start*>(p);
                  s->body(s->arg);
                  return nullptr;
                },
                &start),
            0);
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);
}

TEST(ThreadStack, ReleasesThePagesBelowTheCallerAndKeepsEveryFrameAboveIt) {
  struct Case {
    std::string name;
    std::size_t stack_bytes;  // 0: the default stack of a thread
    int first_depth;          // frames touched once before
    int release_depth;        // frames down where the stack is released
    bool pages_checked;       // whether every page below the caller must have gone
  };
  struct Outcome {
    Case c;
    std::size_t resident_before = 0, resident_after = 0;
    bool frames_intact = false, deep_again = false;
  };
  const Case cases[] = {
      {"released from the top after a deep call", 0, 64, 0, true},
      {"released inside a deep call", 0, 64, 16, true},
      // The caller stands a few pages above the bottom: what is released there must not break anything.
      {"released near the bottom of a small stack", 128 * 1024, 16, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out{c};
    on_thread(c.stack_bytes, [](void* p) {
      auto* o = static_cast<Outcome*>(p);
      const std::uintptr_t low = stack_low();
      o->deep_again = descend(o->c.first_depth, [] {});
      o->frames_intact = descend(o->c.release_depth, [o, low] {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::uintptr_t below = (here - 32 * 1024) & ~(page_size() - 1);
        o->resident_before = resident_pages(low, below);
        release_unused_stack();
        o->resident_after = resident_pages(low, below);
      });
      o->deep_again = o->deep_again && descend(o->c.first_depth, [] {});
    }, &out);
    EXPECT_TRUE(out.frames_intact);
    EXPECT_TRUE(out.deep_again);
    if (c.pages_checked) {
      EXPECT_GT(out.resident_before, 0u);
      EXPECT_EQ(out.resident_after, 0u);
    }
  }
}

}  // namespace
}  // namespace kd::manager
