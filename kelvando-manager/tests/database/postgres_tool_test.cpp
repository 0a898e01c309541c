// The PostgreSQL tool runner on small scripts: success, the summary of a failure's last lines, output that is
// not valid UTF-8, a missing shared library, a program that cannot be started.
#include "database/postgres_tool.hpp"

#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kd::manager::database {
namespace {

// Runs run_postgres_tool on small shell scripts and compares three things for each: whether it
// succeeded, the text it returned and what it printed to this process's standard output. The cases
// rewrite one script file in a temporary folder and run in turn. A last call names a program that
// does not exist, to tell a failed start from a failing exit code.
struct ToolCase {
  std::string name;
  std::string script;   // the body of a shell script
  std::string result;   // the output on success, else the message
  bool ok;
  std::string printed;  // what goes to standard output
};

TEST(PostgresToolTest, OutcomesOfARun) {
  manager::testing::TestDir dir;
  // Each numbered line is followed by an empty one, fourteen in all. The summary skips the empty
  // ones and keeps the last five, 3 to 7, while the printed block keeps everything.
  const std::string seven_lines = "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; echo >&2; done; exit 3";
  // In the printed block standard output comes ahead of standard error, and a success prints
  // nothing. The first script echoes its locale variables to check that the tool runs with all
  // three set to C. In the UTF-8 case each invalid byte becomes its own replacement character,
  // while the two bytes of the accented letter survive.
  const ToolCase cases[] = {
      {"success", "echo \"$LC_ALL $LC_MESSAGES $LANG\"", "C C C\n", true, ""},
      {"last five non-empty lines of standard error", seven_lines,
       "tool failed (exit code 3): line 3 | line 4 | line 5 | line 6 | line 7", false,
       "--- tool output (exit code 3) ---\nline 1\n\nline 2\n\nline 3\n\nline 4\n\nline 5\n\nline 6\n\nline 7\n\n"
       "--- end of tool output ---\n"},
      {"standard output when standard error is blank", "echo out one; echo '  ' >&2; exit 1",
       "tool failed (exit code 1): out one", false,
       "--- tool output (exit code 1) ---\nout one\n  \n--- end of tool output ---\n"},
      {"control characters become spaces, tabs stay", "printf 'a\\033b\\tc\\r\\n' >&2; exit 2",
       "tool failed (exit code 2): a b\tc", false, "--- tool output (exit code 2) ---\na b\tc\n--- end of tool output ---\n"},
      {"missing library: nothing printed",
       "echo 'tool: error while loading shared libraries: libicu.so.72: cannot open shared object file' >&2; exit 127",
       std::string("tool cannot start: ") + std::string(missing_library_message), false, ""},
      {"missing library mentioned by another exit",
       "echo 'child: error while loading shared libraries: libx.so' >&2; exit 1",
       std::string("tool failed: ") + std::string(missing_library_message), false,
       "--- tool output (exit code 1) ---\nchild: error while loading shared libraries: libx.so\n"
       "--- end of tool output ---\n"},
      {"invalid UTF-8 is replaced, valid text kept", "printf 'caf\\303\\251 \\377x\\n'; printf 'bad \\377\\376\\n' >&2; exit 4",
       "tool failed (exit code 4): bad \uFFFD\uFFFD", false,
       "--- tool output (exit code 4) ---\ncaf\u00e9 \uFFFDx\nbad \uFFFD\uFFFD\n--- end of tool output ---\n"},
      {"exit 127 without the loader's message", "echo 'not found' >&2; exit 127",
       "tool failed (exit code 127): not found", false,
       "--- tool output (exit code 127) ---\nnot found\n--- end of tool output ---\n"},
  };
  for (const auto& c : cases) {
    auto program = dir / "tool";
    manager::testing::write_file(program, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(program.c_str(), 0755);
    ::testing::internal::CaptureStdout();
    // The capture has to enclose just this call, because the printed block goes to the test's own
    // standard output, not into the result.
    auto result = run_postgres_tool(program, {});
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<bool>(result), c.ok) << c.name;
    // One column serves both outcomes: the output on success, the error text otherwise.
    EXPECT_EQ(result ? *result : result.error().text(), c.result) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
  auto missing = run_postgres_tool(dir / "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "cannot run " + (dir / "absent").string() + " (No such file or directory (os error 2))");
}

}  // namespace
}  // namespace kd::manager::database
