// The texts of the Runtime's exit codes and which of them restart.
#include "runtime/runtime_exit.hpp"

#include <gtest/gtest.h>

namespace kd::manager {
namespace {

// Runs one table of exit codes through two functions, the one that words the exit and the one that
// picks the next step. Both take an optional code, and nullopt stands for an end without one. Each
// row checks both, so text and decision stay in step.
TEST(RuntimeExit, EveryCodeHasItsTextAndNextStep) {
  struct Case {
    std::optional<std::int32_t> code;
    std::string text;
    ExitNext next;
  };
  // Codes without a text of their own, such as 7 or 137, get the generic wording with the number
  // and restart. The code is signed: 0x80000000 must read -2147483648.
  const Case cases[] = {
      {0, "Stopped", ExitNext::stopped},
      {1, "Internal error", ExitNext::restart},
      {2, "Invalid command line", ExitNext::failed},
      {10, "The project cannot be opened", ExitNext::failed},
      {11, "The project is not built or the build is out of date (Build it in Kelvando Studio)", ExitNext::failed},
      {12, "The project is already running in another Kelvando Runtime process", ExitNext::failed},
      {20, "Kelvando Database is unreachable", ExitNext::restart},
      {21, "Kelvando Database rejected the login", ExitNext::restart},
      {22, "Kelvando Database error", ExitNext::restart},
      {30, "The web server could not start (is the port in use?)", ExitNext::restart},
      {7, "Kelvando Runtime exited with code 7", ExitNext::restart},
      {137, "Kelvando Runtime exited with code 137", ExitNext::restart},
      {-1, "Kelvando Runtime exited with code -1", ExitNext::restart},
      {static_cast<std::int32_t>(0x80000000u), "Kelvando Runtime exited with code -2147483648", ExitNext::restart},
      {std::nullopt, "Kelvando Runtime terminated unexpectedly", ExitNext::restart},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_exit_message(c.code), c.text);
    EXPECT_EQ(runtime_exit_next(c.code), c.next) << c.text;
  }
}

}  // namespace
}  // namespace kd::manager
