// The command line, driven through the real executable: outputs, streams and exit codes.
#include "base/command_line.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kd::manager {
namespace {

namespace fs = std::filesystem;

// Starts the built executable once per case with fork and execv and compares its exit code and
// both streams in full; a code of -1 means that it did not exit by itself. The finer rules of
// option values and default paths are checked by calling the parser and the path functions
// directly. In the table a usage error gives code 2, an empty standard output and the usage text
// after the message, whereas the missing --dir of the install commands gives the message alone.
struct ProcessRun {
  int code = -1;
  std::string out, err;
};

// Reads until the end of the stream, which a pipe reports only once each copy of its write end is
// closed. A read error ends the loop as well, with what has come so far.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the executable with these arguments (no shell), capturing both streams.
ProcessRun run_manager(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // From here on the child's standard streams are the pipes, and they stay so across execv.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    std::string exe = KD_MANAGER_EXE;
    argv.push_back(exe.data());
    // execv wants pointers to char that are not const, so the arguments are copied. The pointers
    // lead into these strings, which therefore must not be changed or go away before the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    // The list has no count, so execv finds its end by this null pointer.
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffers inherited from the
    // test program, which would otherwise run or be written a second time.
    _exit(127);
  }
  // The parent has to give up its own write ends, or the reads below would never see the end of
  // the streams.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessRun r;
  // Outputs here are small; reading one stream after the other cannot block the child.
  r.out = slurp_fd(out_pipe[0]);
  r.err = slurp_fd(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Waits only after both streams are read to their end, and collects the child so that no zombie
  // is left.
  waitpid(pid, &status, 0);
  // The exit code is defined only for a normal exit; a child ended by a signal gives -1, which
  // matches no case.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string usage_error(const std::string& message) {
  return "error: " + message + "\n\n" + std::string(usage_text) + "\n";
}

TEST(CommandLine, UsageTextHas28Lines) {
  // Starts at 1 because the last line has no line break of its own: 27 breaks make 28 lines. The
  // check of the last character holds that assumption.
  std::size_t lines = 1;
  for (char c : usage_text) lines += c == '\n';
  EXPECT_EQ(lines, 28u);
  EXPECT_NE(usage_text.back(), '\n');
}

TEST(CommandLine, ExecutableOutputsAndExitCodes) {
  // The prefix has 9 characters, so the name has 9 + 192 = 201 in all and is refused for its
  // length, though its form is right.
  const std::string pipe201 = "\\\\.\\pipe\\" + std::string(192, 'p');
  struct Case {
    // The version option wins over a --data-dir after it, but help does not excuse what follows:
    // "--help console" is an unknown argument, and so is "console --help". Options and commands
    // are matched with their case, and a value joined with an equals sign is not understood.
    std::vector<std::string> args;
    int code;
    // A byte that is not valid Unicode gets a different message by its place: as a value it counts
    // as missing, while on its own it is named as bad Unicode.
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage_error("a command is required")},
      {{"-V", "--data-dir", "X"}, 0, "kelvando-manager 2.0.6\n", ""},
      {{"--version"}, 0, "kelvando-manager 2.0.6\n", ""},
      {{"-h"}, 0, std::string(usage_text) + "\n", ""},
      {{"console", "console"}, 2, "", usage_error("unknown argument \"console\"")},
      {{"--help", "console"}, 2, "", usage_error("unknown argument \"console\"")},
      {{"console", "--help"}, 2, "", usage_error("unknown argument \"--help\"")},
      {{"--help", "bogus"}, 2, "", usage_error("unknown argument \"bogus\"")},
      {{"-v"}, 2, "", usage_error("unknown argument \"-v\"")},
      {{"-H"}, 2, "", usage_error("unknown argument \"-H\"")},
      {{""}, 2, "", usage_error("unknown argument \"\"")},
      {{"--data-dir=/x", "console"}, 2, "", usage_error("unknown argument \"--data-dir=/x\"")},
      {{"Console"}, 2, "", usage_error("unknown argument \"Console\"")},
      {{"console", "--pipe"}, 2, "", usage_error("--pipe needs a value")},
      {{"console", "--pipe", "\\\\.\\PIPE\\x"}, 2, "", usage_error("--pipe must look like \\\\.\\pipe\\<name>")},
      {{"console", "--pipe", "x"}, 2, "", usage_error("--pipe must look like \\\\.\\pipe\\<name>")},
      {{"console", "--pipe", pipe201}, 2, "", usage_error("--pipe must look like \\\\.\\pipe\\<name>")},
      {{"db-init", "--port", "0"}, 2, "", usage_error("--port must be 1-65535")},
      {{"db-init", "--port", "65536"}, 2, "", usage_error("--port must be 1-65535")},
      {{"db-init", "--port", "-1"}, 2, "", usage_error("--port must be 1-65535")},
      {{"db-init", "--port", "+"}, 2, "", usage_error("--port must be 1-65535")},
      {{"db-init", "--port", ""}, 2, "", usage_error("--port must be 1-65535")},
      {{"console", "--publish-port", "80x"}, 2, "", usage_error("--publish-port must be 1-65535")},
      {{"--no-database", "console"}, 2, "", usage_error("--no-database is only available in development builds")},
      {{"console", "--no-database"}, 2, "", usage_error("--no-database is only available in development builds")},
      {{"bogus", "--no-database"}, 2, "", usage_error("unknown argument \"bogus\"")},
      {{"--data-dir", "\xff", "console"}, 2, "", usage_error("--data-dir needs a value")},
      {{"\xff"}, 2, "", usage_error("arguments must be valid Unicode")},
      {{"install-dir-prepare"}, 2, "", "error: --dir is required\n"},
      {{"install-dir-check", "--delete-data"}, 2, "", "error: --dir is required\n"},
  };
  for (const auto& c : cases) {
    ProcessRun r = run_manager(c.args);
    std::string shown;
    // The brackets make an empty argument visible in the failure message.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST(CommandLine, OptionValuesAndDefaults) {
  auto parse = [](std::vector<std::string_view> args) { return parse_command_line(args); };
  // One line with several rules in it: --data-dir swallows the next argument, a flag may be
  // repeated, and of two --pipe values one must win.
  auto p = parse({"--data-dir", "--pipe", "db-init", "--port", "+05433", "--delete-data", "--delete-data",
                  "--pipe", "/tmp/a.sock", "--pipe", "\\\\.\\pipe\\later"});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->command, "db-init");
  EXPECT_EQ(p->options.data_dir->string(), "--pipe");  // a value option takes the next argument whatever it is
  // A plus sign and zeros in front are accepted, so "+05433" is 5433, whereas a plus sign alone is
  // refused in the table above.
  EXPECT_EQ(*p->options.port, 5433);
  EXPECT_TRUE(p->options.delete_data);
  EXPECT_EQ(*p->options.pipe, "\\\\.\\pipe\\later");  // the later value wins
  EXPECT_EQ(*parse({"console", "--publish-port", "65535"})->options.publish_port, 65535);
  // With the line before it this covers both ends of the range, 1 and 65535.
  EXPECT_EQ(*parse({"console", "--port", "00001"})->options.port, 1);

  EXPECT_EQ(default_data_dir({})->string(), "/var/lib/kelvando/runtime");
  ManagerOptions with_dir;
  with_dir.data_dir = "rel/data";
  EXPECT_EQ(default_data_dir(with_dir)->string(), "rel/data");  // kept as given, not made absolute
}

TEST(CommandLine, RuntimeExecutableMustExistAndNotBeAFolder) {
  ManagerOptions o;
  // The path exists, but a folder cannot be started, so it gets the same message as a path that is
  // missing.
  o.runtime = "/tmp";
  EXPECT_EQ(default_runtime_exe(o).error().text(), "/tmp was not found");
  o.runtime = "/nonexistent/kelvando-runtime";
  EXPECT_EQ(default_runtime_exe(o).error().text(), "/nonexistent/kelvando-runtime was not found");
  o.runtime = "/bin/sh";
  EXPECT_EQ(default_runtime_exe(o)->string(), "/bin/sh");
  // A relative path is made absolute against the working folder, since each Runtime starts in a folder of its own.
  {
    testing::TestDir dir;
    fs::create_directories(dir.path / "bin");
    { std::ofstream(dir.path / "bin" / "runtime") << "#!/bin/sh\n"; }
    // The working folder belongs to the whole process, so it is remembered here and put back for
    // the tests that follow.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    o.runtime = "bin/runtime";
    auto relative = default_runtime_exe(o);
    o.runtime = "bin/missing";
    auto missing = default_runtime_exe(o);
    // Restored before the first fatal check, which would leave the function at once, and before
    // the temporary folder is removed.
    fs::current_path(before);
    ASSERT_TRUE(relative) << relative.error().text();
    EXPECT_EQ(*relative, dir.path / "bin" / "runtime");
    // The message shows the absolute path, so the user sees where a relative one was looked for.
    EXPECT_EQ(missing.error().text(), (dir.path / "bin" / "missing").string() + " was not found");
  }
  // Without --runtime the Runtime lies next to this test program, where there is none.
  auto beside = default_runtime_exe({});
  ASSERT_FALSE(beside);
  // Only the end of the message is compared, because the folder in front depends on where this
  // test program was built.
  EXPECT_NE(beside.error().text().find("/kelvando-runtime was not found"), std::string::npos);
}

}  // namespace
}  // namespace kd::manager
