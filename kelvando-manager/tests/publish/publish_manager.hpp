// A real Manager with publishing on loopback for the pairing and publish command tests: its control
// socket (as root, or as nobody through the socket's group), its publish port, and the pairing proofs that
// an IDE computes with OpenSSL.
#pragma once

#include "../control/control_client.hpp"
#include "manager_process.hpp"
#include "publish/keys/pairing_proof.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"

#include <grp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace kd::manager::testing {

// HMAC-SHA-256 of the message keyed by the text, as 64 lower-case hex digits.
inline std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned length = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

// The code as the HMAC key: the display form without its dashes.
inline std::string code_key(std::string display) {
  std::erase(display, '-');
  return display;
}

inline std::string client_proof(std::string_view code, std::string_view fingerprint, std::string_view nonce) {
  return hmac_sha256_hex(code_key(std::string(code)),
                         std::string(pairing_client_label) + "|" + std::string(fingerprint) + "|" + std::string(nonce));
}

inline std::string server_proof(std::string_view code, std::string_view fingerprint, std::string_view nonce,
                                std::string_view key_id, std::string_view server_id) {
  return hmac_sha256_hex(code_key(std::string(code)), std::string(pairing_server_label) + "|" + std::string(fingerprint) +
                                                          "|" + std::string(nonce) + "|" + std::string(key_id) + "|" +
                                                          std::string(server_id));
}

// A nonce of 32 bytes in canonical unpadded base64url, different for each seed.
inline std::string test_nonce(unsigned seed) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string n;
  for (unsigned i = 0; i < 42; ++i) n.push_back(alphabet[(seed * 7 + i * 13) % 64]);
  n.push_back('w');
  return n;
}

inline std::string pair_body(const std::string& proof, const std::string& nonce, const std::string& key_name = "Studio") {
  return nlohmann::json{{"proof", proof}, {"nonce", nonce}, {"keyName", key_name}, {"machine", "ws1"}, {"user", "ann"}}
      .dump();
}

class PublishManager {
 public:
  // The data folder gets settings.json (enabled on a free port), the keys given and projects.json when
  // `projects` is not null; `publish_port_override` adds --publish-port.
  explicit PublishManager(const std::vector<KeyRecord>& keys = {}, const nlohmann::json& projects = nullptr,
                          std::optional<std::uint16_t> publish_port_override = std::nullopt) {
    // nobody must reach the socket through the test's folder.
    ::chmod(dir.path.c_str(), 0755);
    std::filesystem::create_directories(data / "publish");
    port = free_port();
    write_file(data / "publish" / "settings.json", nlohmann::json{{"enabled", true}, {"port", port}}.dump());
    if (!keys.empty()) write_file(data / "publish" / "keys.json", keys_json_text(keys));
    if (!projects.is_null()) write_file(data / "projects.json", projects.dump());
    override_port = publish_port_override;
    start();
  }
  ~PublishManager() { stop(); }

  void start() {
    std::vector<std::string> args{"console",   "--data-dir", data.string(), "--pipe", socket.string(),
                                  "--runtime", "/bin/true",  "--publish-loopback"};
    if (override_port) {
      args.push_back("--publish-port");
      args.push_back(std::to_string(*override_port));
    }
    std::size_t seen = log().size();
    process.emplace(args, dir / "stderr.txt");
    ASSERT_TRUE(eventually([&] { return log().find("Kelvando Runtime Manager started", seen) != std::string::npos; }))
        << read_file(dir / "stderr.txt");
    ASSERT_TRUE(eventually([&] {
      auto text = log();
      return text.find("Publish listener started", seen) != std::string::npos ||
             text.find("Publishing is not available", seen) != std::string::npos ||
             text.find("Cannot start the publish listener", seen) != std::string::npos;
    }));
  }
  // Whether the Manager still holds a publish connection open (established or closed by the peer only).
  bool holds_publish_connections() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    const std::string port_hex = fmt::format(":{:04X}", port);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.ends_with(port_hex) && (state == "01" || state == "08")) return true;
    }
    return false;
  }
  void stop() {
    if (!process) return;
    // Connections the test has closed end on the Manager's side before it is told to stop.
    (void)eventually([&] { return !holds_publish_connections(); }, std::chrono::seconds(5));
    process->send(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << read_file(dir / "stderr.txt").substr(0, 20000);
    process.reset();
  }

  std::string log() const { return read_file(data / "logs" / "manager.log"); }
  std::vector<nlohmann::json> audit() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(data / "logs" / "publish-audit.log");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::string fingerprint() const { return sha256_hex(read_file(data / "publish" / "tls-cert.der")); }

  // One request over the control socket as root.
  nlohmann::json control(const nlohmann::json& request) const {
    ControlClient client(socket.string());
    auto line = client.request(request.dump());
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }
  // The same from a process of nobody that reaches the socket through its group.
  nlohmann::json control_as_nobody(const nlohmann::json& request) const {
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) return nullptr;
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      gid_t group = st.st_gid;
      if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ControlClient client(socket.string());
      std::string line = client.request(request.dump()).value_or("");
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

  // A POST pair from the source address.
  HttpAnswer pair(const std::string& body, const std::string& source = "127.0.0.1") const {
    TlsOptions options;
    options.source = source;
    TlsClient client(port, options);
    if (!client.connect()) return {};
    return client.request(http::verb::post, "/kd-publish/v1/pair", {{"content-type", "application/json"}}, body);
  }
  HttpAnswer get(const std::string& path, const std::string& authorization, const std::string& source = "127.0.0.1") const {
    TlsOptions options;
    options.source = source;
    TlsClient client(port, options);
    if (!client.connect()) return {};
    return client.get("/kd-publish/v1" + path, {{"Authorization", authorization}});
  }

  // A new code from publishPairingCode as root.
  std::string pairing_code() const {
    auto reply = control({{"v", 1}, {"id", 1}, {"cmd", "publishPairingCode"}});
    return reply["data"]["code"].get<std::string>();
  }

  TestDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path socket = dir / "m.sock";
  std::uint16_t port = 0;
  std::optional<std::uint16_t> override_port;
  std::optional<ManagerProcess> process;
};

}  // namespace kd::manager::testing
