// Killing and counting the members of a Runtime's process group on Linux.
#include "runtime/process_group.hpp"

#include <dirent.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <string>

namespace kd::manager {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The state letter and the process group of /proc/<pid>/stat. The command name stands in parentheses and
// may hold anything, so the fields are read after its last ')'.
bool read_state_and_group(const std::string& pid, char& state, long& group) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  // ") S ppid pgrp ..."
  const char* p = text.data() + close + 2;
  const char* end = text.data() + text.size();
  state = *p;
  p += 1;
  long ppid = 0;
  while (p < end && *p == ' ') ++p;
  auto parsed = std::from_chars(p, end, ppid);
  if (parsed.ec != std::errc()) return false;
  p = parsed.ptr;
  while (p < end && *p == ' ') ++p;
  return std::from_chars(p, end, group).ec == std::errc();
}

}  // namespace

void kill_process_group(pid_t group) {
  if (group > 1) (void)::kill(-group, SIGKILL);
}

std::size_t count_live_group_members(pid_t group) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return 0;
  std::size_t count = 0;
  while (dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char state = 0;
    long member_group = 0;
    if (read_state_and_group(e->d_name, state, member_group) && member_group == group && state != 'Z' && state != 'X')
      ++count;
  }
  return count;
}

}  // namespace kd::manager
