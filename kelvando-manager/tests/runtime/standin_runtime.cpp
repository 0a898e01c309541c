// kd-standin-runtime: a small program that keeps the Runtime contract for trying the Manager out; it serves
// nothing. It is no Kelvando Runtime and is never installed.
//
// Started as "--project P --state-dir S --stop-on-stdin-eof", it writes these lines to its standard output
// (each opening with a UTC time):
//   INFO Stand-in Runtime starting project=P
//   INFO Project loaded sha256=H          H: SHA-256 of the project file (P/<name of P>.kdp, or else the one
//                                         .kdp file in P)
//   INFO Kelvando Runtime is running      the Manager now shows the project running
//   INFO Stand-in Runtime alive seconds=N every 30 s
//   INFO Stand-in Runtime received stop, stopping     then it exits with 0
// A missing project file is an ERROR line and exit code 1. An input line "reload NONCE" is answered with
// "KDRELOAD NONCE {"reloaded":true}"; the end of its input ends it as "stop" does.
#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr auto alive_interval = std::chrono::seconds(30);

std::mutex output_mutex;

void say(const std::string& text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::lock_guard guard(output_mutex);
  std::printf("%s %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

// Reads its input until "stop" or its end, answering reloads on the way.
void serve_input() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say("INFO Stand-in Runtime input ended, stopping");
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (line == "stop") {
        say("INFO Stand-in Runtime received stop, stopping");
        return;
      }
      if (line.starts_with("reload ")) {
        std::lock_guard guard(output_mutex);
        std::printf("KDRELOAD %s {\"reloaded\":true}\n", line.substr(7).c_str());
        std::fflush(stdout);
      }
    }
  }
}

std::filesystem::path project_file_of(const std::filesystem::path& folder) {
  std::filesystem::path named = folder / (folder.filename().string() + ".kdp");
  if (std::filesystem::exists(named)) return named;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".kdp") return entry.path();
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path project;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--project") == 0) project = argv[i + 1];
  }
  if (project.empty()) {
    std::fprintf(stderr, "usage: kd-standin-runtime --project FOLDER --state-dir FOLDER --stop-on-stdin-eof\n");
    return 2;
  }
  say("INFO Stand-in Runtime starting project=" + project.string());
  const std::filesystem::path project_file = project_file_of(project);
  std::optional<std::string> hash = sha256_of_file(project_file);
  if (!hash) {
    say("ERROR Cannot read the project file " + project_file.string());
    return 1;
  }
  say("INFO Project loaded sha256=" + *hash);
  say("INFO Kelvando Runtime is running");
  std::thread([] {
    for (long seconds = 0;;) {
      std::this_thread::sleep_for(alive_interval);
      seconds += alive_interval.count();
      say("INFO Stand-in Runtime alive seconds=" + std::to_string(seconds));
    }
  }).detach();
  serve_input();
  return 0;
}
