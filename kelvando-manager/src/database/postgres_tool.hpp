// The runner of PostgreSQL's programs: it turns their failures into one-line messages and shows their
// output when they fail.
#pragma once

#include "kd/io_error.hpp"
#include "kd/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager::database {

// The message of a program that cannot start because the loader misses a shared library.
inline constexpr std::string_view missing_library_message =
    "A shared library that PostgreSQL needs is missing on this computer. Install it (the PostgreSQL packages of "
    "your distribution) and run the setup again";

// Who a program runs as: root runs initdb as the Database's user, since PostgreSQL refuses root.
struct ToolUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs the program (environment: ours plus LC_ALL, LC_MESSAGES and LANG set to "C"; standard input the null
// device) and waits for it. Exit code 0: its standard output. Otherwise a one-line message; the output of
// a failed run is printed between marker lines first, except when a library is missing.
Result<std::string, ErrorText> run_postgres_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::optional<ToolUser> as_user = std::nullopt);

}  // namespace kd::manager::database
