// kd-fake-runtime: a stand-in for the Kelvando Runtime in the tests, steered by a script in its state folder.
//
// It records what it was given into <state-dir>/fake-record.txt ("arg", "cwd", "env", "fd", "pid", "sid",
// "nofile" (its soft and hard limit of open descriptors), "sigblk" and "sigign" (signal masks) lines), every line of its standard input into <state-dir>/fake-stdin.txt ("line <text>", then "eof"), and
// runs <state-dir>/fake-script.txt, one command a line:
//   out TEXT | err TEXT        write TEXT and a LF to stdout or stderr (\r \n \t \\ \xNN escapes)
//   rawout TEXT | rawerr TEXT  the same without the LF
//   flood COUNT TEXT           COUNT lines "TEXT <n>" (n from 0) to stdout, as fast as possible
//   sleep MS                   wait
//   wait-input TEXT            wait until this line arrived on stdin
//   on-stop ignore             keep running after "stop" and the end of input
//   on-stop exit CODE          exit with CODE at the end of input after "stop" (default 0)
//   on-stop delay MS           wait MS at the end of input after "stop" before exiting (a slow stop)
//   on-eof exit CODE           exit with CODE at the end of input without "stop" (default 0)
//   close-out                  close stdout and stderr
//   signal N                   kill itself with signal N
//   exit CODE                  exit now
//   monitor PORT               wait for the "monitor" input line, then announce an IDE monitor on PORT with
//                              the proof made from its token
//   monitor-wrong PORT         the same with a proof made from another token
//   on-reload answer JSON      answer every "reload NONCE" input line with "KDRELOAD NONCE JSON"
//   helper TEXT                fork a helper in the same process group that writes "TEXT <n>" to stdout
//                              every 100 ms until it is killed or its stdout is closed
// At the end of the script it waits for its input to end. Without a script it prints nothing.
#include "supervisor/monitor_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string state_dir;
std::mutex mutex;
std::condition_variable input_changed;
std::set<std::string> lines_seen;
bool ignore_stop = false;
int stop_exit_code = 0;
long stop_delay_ms = 0;
int eof_exit_code = 0;
std::string monitor_token;   // from the "monitor" input line
std::string reload_answer;   // empty: reloads are not answered

// The proof of an IDE monitor on `port`: HMAC-SHA-256 of the label, a zero byte and the port, keyed with the
// token's bytes, in lower-case hex.
std::string monitor_proof_for(const std::string& token_hex, int port) {
  std::string key;
  for (std::size_t i = 0; i + 1 < token_hex.size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(token_hex.substr(i, 2), nullptr, 16)));
  std::string message(kd::manager::monitor_proof_label);
  message.push_back('\0');
  message += std::to_string(port);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < mac_length; ++i) {
    hex.push_back(digits[mac[i] >> 4]);
    hex.push_back(digits[mac[i] & 15]);
  }
  return hex;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'r') out.push_back('\r');
    else if (c == 'n') out.push_back('\n');
    else if (c == 't') out.push_back('\t');
    else if (c == 'x' && i + 2 < s.size() + 1) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

// Descriptors open at start, except the one that lists them.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

void write_record(int argc, char** argv, const std::vector<int>& fds) {
  std::string text;
  for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  char cwd[4096];
  text += "cwd " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += "env " + std::string(*e) + "\n";
  for (int fd : fds) text += "fd " + std::to_string(fd) + "\n";
  text += "pid " + std::to_string(::getpid()) + "\n";
  text += "sid " + std::to_string(::getsid(0)) + "\n";
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  text += "nofile " + std::to_string(files.rlim_cur) + " " + std::to_string(files.rlim_max) + "\n";
  // The blocked and the ignored signals, as the kernel shows them (hexadecimal masks).
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) text += "sigblk " + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
    if (line.rfind("SigIgn:", 0) == 0) text += "sigign " + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
  }
  std::string tmp = state_dir + "/fake-record.txt.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  write_all(fd, text);
  ::close(fd);
  ::rename(tmp.c_str(), (state_dir + "/fake-record.txt").c_str());
}

void read_input() {
  std::string path = state_dir + "/fake-stdin.txt";
  int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string pending;
  bool stop_seen = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      write_all(log, "line " + line + "\n");
      std::lock_guard guard(mutex);
      if (line == "stop") stop_seen = true;
      if (line.rfind("monitor ", 0) == 0) monitor_token = line.substr(8);
      if (line.rfind("reload ", 0) == 0 && !reload_answer.empty())
        write_all(1, "KDRELOAD " + line.substr(7) + " " + reload_answer + "\n");
      lines_seen.insert(line);
      input_changed.notify_all();
    }
  }
  write_all(log, "eof\n");
  ::close(log);
  std::unique_lock guard(mutex);
  if (ignore_stop) {
    for (;;) input_changed.wait(guard);
  }
  if (stop_seen && stop_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms));
  ::_exit(stop_seen ? stop_exit_code : eof_exit_code);
}

void flood(long count, const std::string& text) {
  std::string chunk;
  chunk.reserve(1 << 16);
  for (long i = 0; i < count; ++i) {
    chunk += text;
    chunk += ' ';
    chunk += std::to_string(i);
    chunk += '\n';
    if (chunk.size() >= (1 << 16) - 256) {
      write_all(1, chunk);
      chunk.clear();
    }
  }
  write_all(1, chunk);
}

void run_command(const std::string& line) {
  std::string word = line.substr(0, line.find(' '));
  std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
  if (word == "out") write_all(1, unescape(rest) + "\n");
  else if (word == "err") write_all(2, unescape(rest) + "\n");
  else if (word == "rawout") write_all(1, unescape(rest));
  else if (word == "rawerr") write_all(2, unescape(rest));
  else if (word == "flood") {
    std::istringstream in(rest);
    long count = 0;
    std::string text;
    in >> count >> text;
    flood(count, text);
  } else if (word == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
  else if (word == "wait-input") {
    std::unique_lock guard(mutex);
    input_changed.wait(guard, [&] { return lines_seen.count(rest) > 0; });
  } else if (word == "on-stop") {
    std::lock_guard guard(mutex);
    if (rest == "ignore") ignore_stop = true;
    else if (rest.rfind("delay ", 0) == 0) stop_delay_ms = std::stol(rest.substr(6));
    else stop_exit_code = std::stoi(rest.substr(5));
  } else if (word == "monitor" || word == "monitor-wrong") {
    int port = std::stoi(rest);
    std::string token;
    {
      std::unique_lock guard(mutex);
      input_changed.wait(guard, [] { return !monitor_token.empty(); });
      token = monitor_token;
    }
    if (word == "monitor-wrong") token = std::string(64, token[0] == '0' ? '1' : '0');
    write_all(1, "2026-01-01T00:00:00Z INFO IDE monitor listening url=ws://127.0.0.1:" + std::to_string(port) +
                     "/ proof=" + monitor_proof_for(token, port) + "\n");
  } else if (word == "on-reload") {
    std::lock_guard guard(mutex);
    if (rest.rfind("answer ", 0) == 0) reload_answer = rest.substr(7);
  } else if (word == "on-eof") {
    std::lock_guard guard(mutex);
    eof_exit_code = std::stoi(rest.substr(5));
  } else if (word == "helper") {
    if (::fork() == 0) {
      for (long n = 0;; ++n) {
        write_all(1, rest + " " + std::to_string(n) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } else if (word == "close-out") {
    ::close(1);
    ::close(2);
  } else if (word == "signal") {
    int sig = std::stoi(rest);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (word == "exit") ::_exit(std::stoi(rest));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> fds = open_fds();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--state-dir") == 0) state_dir = argv[i + 1];
  }
  if (state_dir.empty()) return 2;
  write_record(argc, argv, fds);
  std::vector<std::string> script;
  std::ifstream in(state_dir + "/fake-script.txt");
  for (std::string line; std::getline(in, line);) script.push_back(line);
  // Settings take effect before any output, wherever they stand.
  for (const auto& line : script) {
    if (line.starts_with("on-")) run_command(line);
  }
  std::thread(read_input).detach();
  for (const auto& line : script) {
    if (!line.starts_with("on-")) run_command(line);
  }
  for (;;) ::pause();
}
