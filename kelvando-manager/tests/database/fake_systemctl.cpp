// A stand-in for systemctl in the Database command tests: it keeps each unit's state in a folder, runs a
// unit's ExecStart as its User= with a NOTIFY_SOCKET, marks it active on READY=1, stops it with SIGINT,
// and records every call. Usage: kd-fake-systemctl <state folder> <systemctl arguments...>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each call is a short-lived process, so what must outlast it lives in files named after the unit
// inside state_dir: its state, pid, stop marker and log. main records the call and dispatches on
// the verb. Starting a unit leaves a detached supervisor behind, which runs the program, marks the
// unit active when it reports ready and records how it ended. Stopping leaves a marker, signals
// the program and watches the state file, so the two sides meet only through these files and the
// signal.
std::string state_dir;

std::string file_of(const std::string& unit, const char* what) { return state_dir + "/" + unit + "." + what; }

// A file that cannot be opened reads as empty text, which active_state takes as inactive and stop
// takes as no running program.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The text goes to a sibling file that is then renamed over the target, so a process polling the
// state sees the old or the new text, never half of one. The inner block closes the stream first,
// which flushes it.
void write_text(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text << "\n";
  }
  std::rename(temp.c_str(), path.c_str());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string active_state(const std::string& unit) {
  std::string s = read_text(file_of(unit, "state"));
  return s.empty() ? "inactive" : s;
}

// ExecStart's words: plain or in double quotes with backslash escapes.
std::vector<std::string> split_command(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // The backslash escapes only inside quotes; outside them it is an ordinary character.
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      // Opening a quote already counts as a word, so "" yields an empty argument. A quote may also
      // open in mid-word: a"b c"d becomes the single word ab cd.
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  // systemd gives % and $ a meaning in ExecStart, and a unit file doubles them to get the plain
  // character. 100%% becomes 100% here; a single one stays as it is and nothing is expanded.
  for (auto& w : words) {
    std::string undoubled;
    for (std::size_t i = 0; i < w.size(); ++i) {
      undoubled += w[i];
      if ((w[i] == '%' || w[i] == '$') && i + 1 < w.size() && w[i + 1] == w[i]) ++i;
    }
    w = undoubled;
  }
  return words;
}

// Runs the unit until its program ends: the supervisor of one start.
[[noreturn]] void supervise(const std::string& unit) {
  std::ifstream in("/etc/systemd/system/" + unit);
  std::string line, exec, user;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
    if (line.rfind("User=", 0) == 0) user = line.substr(5);
  }
  // A socket file left by an earlier start would make the bind fail, so it is removed first.
  // Binding before the fork means the program finds the socket however early it reports.
  std::string notify = file_of(unit, "notify");
  ::unlink(notify.c_str());
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    write_text(file_of(unit, "state"), "failed");
    ::_exit(1);
  }
  ::chmod(notify.c_str(), 0777);
  passwd* pw = user.empty() ? nullptr : ::getpwnam(user.c_str());
  auto words = split_command(exec);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string notify_env = "NOTIFY_SOCKET=" + notify;
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {notify_env.data(), path_env, nullptr};
  std::string log = file_of(unit, "log");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the change of user, so the log is created with the supervisor's rights.
    // Appending keeps the output of earlier starts.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Groups and group id go first: after setuid the process may no longer change them.
    if (pw && (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)) ::_exit(126);
    if (!user.empty() && !pw) ::_exit(217);  // systemd's exit code for an unknown user
    ::execve(argv[0], argv.data(), envp);
    ::_exit(203);
  }
  write_text(file_of(unit, "pid"), std::to_string(pid));
  for (;;) {
    // The 100 ms limit lets the loop alternate between messages and the check for the program's
    // end.
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::recv(sock, buf, sizeof buf - 1, 0);
      if (n > 0) {
        buf[n] = 0;
        // Only an activating unit becomes active, so a READY=1 read after stop wrote deactivating
        // does not revive it.
        if (std::strstr(buf, "READY=1") && active_state(unit) == "activating") write_text(file_of(unit, "state"), "active");
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Without the marker, any end counts as failed, even exit code 0. The state is written last
      // because a waiting stop returns once it changes, and by then the pid and marker files are
      // gone.
      bool stopping = exists(file_of(unit, "stopping"));
      ::unlink(file_of(unit, "pid").c_str());
      ::unlink(file_of(unit, "stopping").c_str());
      write_text(file_of(unit, "state"), stopping ? "inactive" : "failed");
      ::_exit(0);
    }
  }
}

void start(const std::string& unit) {
  std::string state = active_state(unit);
  if (state == "active" || state == "activating") return;
  // Written before the fork, so a second start that comes right after this one finds activating
  // and returns.
  write_text(file_of(unit, "state"), "activating");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The middle child exits at once, so the waitpid below returns without waiting for the unit,
    // and the supervisor lives on in its own session.
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // An inherited pipe left open here would keep a caller that reads it to its end waiting as
    // long as the unit runs.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    supervise(unit);
  }
  ::waitpid(pid, nullptr, 0);
}

void stop(const std::string& unit, bool wait) {
  std::string pid = read_text(file_of(unit, "pid"));
  if (pid.empty()) {
    // With nothing running, a failed unit stays failed; other states become inactive.
    if (active_state(unit) != "failed") write_text(file_of(unit, "state"), "inactive");
    return;
  }
  // The marker must exist before the signal is sent, or a quick exit would be recorded as failed.
  write_text(file_of(unit, "stopping"), "");
  write_text(file_of(unit, "state"), "deactivating");
  ::kill(std::stoi(pid), SIGINT);
  // Waits at most 600 times 50 ms, about 30 seconds; with --no-block it does not wait at all.
  for (int i = 0; wait && i < 600 && active_state(unit) == "deactivating"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  state_dir = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  {
    std::ofstream log(state_dir + "/calls.log", std::ios::app);
    log << "systemctl";
    for (const auto& a : args) log << " " << a;
    log << "\n";
  }
  std::vector<std::string> words;
  bool now = false, no_block = false;
  std::string property;
  for (const auto& a : args) {
    if (a == "--now") now = true;
    else if (a == "--no-block") no_block = true;
    else if (a.rfind("--property=", 0) == 0) property = a.substr(11);
    else if (a.rfind("--", 0) != 0) words.push_back(a);
  }
  if (words.empty()) return 1;
  const std::string& verb = words[0];
  std::string unit = words.size() > 1 ? words[1] : "";
  if (verb == "daemon-reload") return 0;
  if (verb == "enable") {
    write_text(file_of(unit, "enabled"), "");
    if (now) start(unit);
    return 0;
  }
  if (verb == "disable") {
    ::unlink(file_of(unit, "enabled").c_str());
    return 0;
  }
  if (verb == "start") {
    start(unit);
    return 0;
  }
  if (verb == "stop") {
    stop(unit, !no_block);
    return 0;
  }
  if (verb == "show") {
    std::string state = active_state(unit);
    if (property == "ActiveState") std::printf("%s\n", state.c_str());
    if (property == "SubState") {
      // States without a name of their own here, activating and deactivating among them, print
      // start.
      std::printf("%s\n", state == "active" ? "running" : state == "failed" ? "failed" : state == "inactive" ? "dead" : "start");
    }
    return 0;
  }
  return 1;
}
