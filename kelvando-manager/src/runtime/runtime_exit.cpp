// The Runtime's exit codes.
#include "runtime/runtime_exit.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kd::manager {

namespace {

// Maps an exit code to the text for users and to what the project does next. Both public functions
// search the same table, so a code's text and its consequence stand in one row. A code outside the
// table, such as 139, gets the text with its number and a restart; a missing code is answered
// before the table is searched.
struct KnownExit {
  std::int32_t code;
  std::string_view text;
  ExitNext next;
};

constexpr KnownExit known_exits[] = {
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
};

// The result points into the static table, so it stays valid; null means that the code has no row.
const KnownExit* find_exit(std::int32_t code) {
  for (const auto& e : known_exits) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

std::string runtime_exit_message(std::optional<std::int32_t> code) {
  if (!code) return "Kelvando Runtime terminated unexpectedly";
  if (const KnownExit* e = find_exit(*code)) return std::string(e->text);
  return fmt::format("Kelvando Runtime exited with code {}", *code);
}

ExitNext runtime_exit_next(std::optional<std::int32_t> code) {
  if (!code) return ExitNext::restart;
  const KnownExit* e = find_exit(*code);
  return e ? e->next : ExitNext::restart;
}

}  // namespace kd::manager
