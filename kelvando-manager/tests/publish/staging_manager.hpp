// A real Manager with built projects open to publishing, for the staging tests: two keys (A and B), the
// publish calls of an IDE over real TLS, the manifest of a project folder as it is, and the staging root.
#pragma once

#include "../control/fixture_project.hpp"
#include "kd/win/links.hpp"
#include "manager_process.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"
#include "versions/folder_build.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kd::manager::testing {

// The order of use is constructor, start(), then the calls. start() fills the data folder and
// launches the Manager on it; the helpers then speak to it over TLS or read its folders directly.
// A project is named by its index in the list given to the constructor, which is not
// range-checked.
class StagingManager {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The name is also the name of the project's folder under "projects".
  struct Project {
    std::string uuid;
    std::string name;
  };

  // Call start() next (it asserts, so it cannot run in the constructor).
  explicit StagingManager(std::vector<Project> projects) : projects_(std::move(projects)) {}
  // Runs before the members are destroyed, so the Manager has exited before its folder goes away.
  // An exit code other than 0 fails the test; without a started process there is nothing to stop.
  ~StagingManager() {
    if (!process_) return;
    process_->send(SIGTERM);
    EXPECT_EQ(process_->wait(), 0);
  }

  // Writes keys, settings and projects.json (`before_start` may add to the data folder), starts the
  // Manager and waits for its listener.
  void start(const std::function<void(const std::filesystem::path& data)>& before_start = {}) {
    namespace fs = std::filesystem;
    fs::path data = dir.path / "data";
    fs::create_directories(data / "publish");
    key_a = make_key("00000000000000b1", "A");
    key_b = make_key("00000000000000b2", "B");
    write_file(data / "publish" / "keys.json", keys_json_text({key_a.record, key_b.record}));
    // The port here is a placeholder; the Manager gets the free one chosen below on its command
    // line.
    write_file(data / "publish" / "settings.json", R"({"enabled":true,"port":1})");
    nlohmann::json list = nlohmann::json::array();
    for (const Project& p : projects_) {
      fs::path folder = make_built_project(dir.path / "projects", p.name, p.uuid);
      // The entry records the identity of the folder besides its path, so the folder must be built
      // first.
      auto identity = win::open_folder_with_identity(folder);
      ASSERT_TRUE(identity);
      list.push_back({{"uuid", p.uuid}, {"folder", folder.string()}, {"autoStart", false}, {"publish", true},
                      {"publishRoot", identity->identity}});
    }
    write_file(data / "projects.json", nlohmann::json{{"version", 1}, {"projects", list}}.dump());
    // Comes after the files are written and before the launch, so it can also replace them.
    if (before_start) before_start(data);
    port = free_port();
    process_.emplace(std::vector<std::string>{"console", "--data-dir", data.string(), "--pipe", socket().string(),
                                              "--runtime", "/bin/true", "--publish-port", std::to_string(port),
                                              "--publish-loopback"},
                     dir.path / "stderr.txt");
    // The log line is the sign that connections are accepted; a call made earlier could find no
    // listener. If it never comes, the Manager's stderr is shown.
    ASSERT_TRUE(eventually([&] { return read_file(data / "logs/manager.log").find("Publish listener started") !=
                                        std::string::npos; }))
        << read_file(dir.path / "stderr.txt");
  }

  const std::string& id(int i) const { return projects_[static_cast<std::size_t>(i)].uuid; }
  std::filesystem::path folder_of(int i) const { return dir.path / "projects" / projects_[static_cast<std::size_t>(i)].name; }
  std::filesystem::path staging_root() const { return dir.path / "data" / "publish" / "staging"; }
  std::filesystem::path socket() const { return dir.path / "m.sock"; }
  std::filesystem::path audit_log() const { return dir.path / "data" / "logs" / "publish-audit.log"; }

  // The manifest of what the project folder holds now, in path order.
  nlohmann::json folder_manifest(int i) const {
    namespace fs = std::filesystem;
    nlohmann::json list = nlohmann::json::array();
    fs::path root = folder_of(i);
    std::vector<std::string> paths;
    // is_regular_file() follows links, so links are ruled out separately.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && !e.is_symlink()) paths.push_back(fs::relative(e.path(), root).string());
    // The directory walk has no fixed order. Sorting goes by bytes over the whole path, so "a.b"
    // comes before "a/b".
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      // Size and hash come from the same read and so always fit together.
      std::string bytes = read_file(root / p);
      list.push_back({{"path", p}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    return list;
  }
  // Built from a json object, so each key occurs once; a body with repeated keys has to be written
  // as text.
  static std::string publish_body(const nlohmann::json& manifest, std::uint64_t base_seq = 0, bool force = false) {
    return nlohmann::json{{"baseSeq", base_seq}, {"force", force}, {"manifest", manifest}}.dump();
  }

  HttpAnswer call(http::verb method, const std::string& path, const std::string& body = "", const TestKey* key = nullptr,
                  const std::string& type = "application/json") const {
    // Each call makes a connection of its own, so no state of a connection carries over between
    // calls.
    TlsClient c(port);
    EXPECT_TRUE(c.connect());
    // Without a key the call is made as key A; key B has to be named.
    Headers headers{{"Authorization", (key ? *key : key_a).authorization()}};
    // An empty type sends no content-type header at all.
    if (!type.empty()) headers.emplace_back("content-type", type);
    return c.request(method, "/kd-publish/v1" + path, headers, body);
  }
  HttpAnswer open(int i, const std::string& body, const TestKey* key = nullptr) const {
    return call(http::verb::post, "/projects/" + id(i) + "/publish", body, key);
  }
  HttpAnswer upload(const std::string& staging, const std::string& query, const std::string& bytes) const {
    // The query goes into the target as it is, so the caller does any escaping. Uploads are always
    // made as key A.
    return call(http::verb::put, "/staging/" + staging + "/file?" + query, bytes, nullptr, "application/octet-stream");
  }
  HttpAnswer commit(const std::string& staging) const { return call(http::verb::post, "/staging/" + staging + "/commit"); }
  HttpAnswer cancel(const std::string& staging, const TestKey* key = nullptr) const {
    // A cancel has neither a body nor a content type.
    return call(http::verb::delete_, "/staging/" + staging, "", key, "");
  }
  // The head of a request whose body the test sends itself, on a connection of its own.
  std::string raw_head(const std::string& method, const std::string& target, const std::string& type,
                       std::uint64_t length) const {
    // The length is whatever the test claims, so it can send a body that is shorter or longer than
    // announced.
    return method + " /kd-publish/v1" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           key_a.authorization() + "\r\ncontent-type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }

  std::vector<std::string> object_names(const std::string& staging) const {
    std::vector<std::string> out;
    // The names come in directory order, so sort them before comparing lists. A staging without
    // its objects folder throws here.
    for (const auto& e : std::filesystem::directory_iterator(staging_root() / staging / "objects"))
      out.push_back(e.path().filename());
    return out;
  }

  // Declared before process_, so it is destroyed after it.
  TestDir dir;
  std::uint16_t port = 0;
  // Both keys are empty until start() makes them.
  TestKey key_a, key_b;

 private:
  std::vector<Project> projects_;
  // Empty until start() launches the Manager, which is what the destructor checks.
  std::optional<ManagerProcess> process_;
};

}  // namespace kd::manager::testing
