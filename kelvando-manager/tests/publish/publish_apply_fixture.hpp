// A real Manager with one publishable project run by the fake Runtime, for the apply tests: restarts of the
// Manager, the control socket, and a publish brought up to its commit over real TLS.
#pragma once

#include "../control/control_client.hpp"
#include "../supervision/supervision_fixture.hpp"
#include "kd/win/links.hpp"
#include "manager_process.hpp"
#include "publish_fixture.hpp"
#include "test_dir.hpp"
#include "tls_client.hpp"
#include "versions/folder_build.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace kd::manager::testing {

// The files of a version: path to content.
using FileSet = std::map<std::string, std::string>;

// The message of an apply that failed with the previous files back.
inline constexpr std::string_view apply_kept_previous_message =
    "The server could not apply the new version; the previous version was kept (see the Manager log)";

class PublishApplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key("00000000000000c1", "Apply IDE");
    std::filesystem::create_directories(data / "publish");
    write_file(data / "publish" / "keys.json", keys_json_text({key.record}));
    write_file(data / "publish" / "settings.json", R"({"enabled":true,"port":1})");
    folder = make_checked_project(dir.path / "projects", "Plant", id, free_port());
    std::filesystem::create_directories(data / id);
    set_script({running_line()});
    auto identity = win::open_folder_with_identity(folder);
    ASSERT_TRUE(identity);
    nlohmann::json project{{"uuid", id}, {"folder", folder.string()}, {"autoStart", false}, {"publish", true},
                           {"publishRoot", identity->identity}};
    write_file(data / "projects.json", nlohmann::json{{"version", 1}, {"projects", {project}}}.dump());
    port = free_port();
  }
  void TearDown() override {
    if (!manager) return;
    manager->send(SIGTERM);
    EXPECT_EQ(manager->wait(), 0) << read_file(dir.path / "stderr.txt");
  }

  // Writes a file, making its folders first.
  static void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }

  // The fake Runtime's script for its next start.
  void set_script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(data / id / "fake-script.txt", text);
  }

  // Starts the Manager and waits for its publish listener; the log from this start on is log_since_start().
  // A start that first undoes a killed apply of thousands of files and removes its apply folder takes many
  // seconds on a loaded machine, so the wait is long; it ends as soon as the listener is up.
  void start_manager() {
    log_offset = log().size();
    const std::string data_text = data_arg.empty() ? data.string() : data_arg;
    const std::optional<std::filesystem::path> cwd = working_dir;
    const std::function<bool()> setup = in_manager_child;
    manager = std::make_unique<ManagerProcess>(
        std::vector<std::string>{"console", "--data-dir", data_text, "--pipe", socket.string(), "--runtime",
                                 KD_FAKE_RUNTIME_EXE, "--publish-port", std::to_string(port), "--publish-loopback"},
        dir.path / "stderr.txt", "",
        [cwd, setup] { return (!setup || setup()) && (!cwd || ::chdir(cwd->c_str()) == 0); });
    ASSERT_TRUE(eventually([&] { return log_since_start().find("Publish listener started") != std::string::npos; },
                           std::chrono::seconds(60)))
        << read_file(dir.path / "stderr.txt");
  }
  void kill_manager() {
    manager->send(SIGKILL);
    (void)manager->wait();
    manager.reset();
  }
  void start_project() {
    nlohmann::json started = control(R"({"v":1,"id":1,"cmd":"start","project":"Plant"})");
    ASSERT_TRUE(started["ok"]) << started;
    ASSERT_TRUE(eventually([&] { return state() == "running"; })) << state();
  }

  std::string log() const { return read_file(data / "logs" / "manager.log"); }
  std::string log_since_start() const {
    std::string text = log();
    return text.size() >= log_offset ? text.substr(log_offset) : text;
  }
  nlohmann::json control(const std::string& line) const {
    ControlClient client(socket.string());
    auto reply = client.request(line);
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }
  std::string state() const {
    nlohmann::json list = control(R"({"v":1,"id":2,"cmd":"list"})");
    return list["data"].is_array() && !list["data"].empty() ? list["data"][0]["state"].get<std::string>() : "";
  }

  HttpAnswer call(const std::string& path, const std::string& body = "", TlsOptions options = {}) const {
    TlsClient c(port, options);
    EXPECT_TRUE(c.connect());
    return c.request(http::verb::post, "/kd-publish/v1" + path,
                     {{"Authorization", key.authorization()}, {"content-type", "application/json"}}, body);
  }
  HttpAnswer upload(const std::string& staging, const std::string& path, const std::string& bytes) const {
    TlsClient c(port);
    EXPECT_TRUE(c.connect());
    return c.request(http::verb::put, "/kd-publish/v1/staging/" + staging + "/file?path=" + path,
                     {{"Authorization", key.authorization()}, {"content-type", "application/octet-stream"}}, bytes);
  }
  // The answer comes once the job has ended: a large apply on a loaded machine takes longer than one read of
  // the other calls may wait.
  HttpAnswer apply(const std::string& staging, const std::string& body = "") const {
    TlsClient c(port, apply_options());
    EXPECT_TRUE(c.connect());
    return apply_over(c, staging, body);
  }
  // The apply on a connection made beforehand (a test that kills the Manager while it applies connects first).
  HttpAnswer apply_over(TlsClient& c, const std::string& staging, const std::string& body = "") const {
    return c.request(http::verb::post, "/kd-publish/v1/staging/" + staging + "/apply",
                     {{"Authorization", key.authorization()}, {"content-type", "application/json"}}, body);
  }
  static TlsOptions apply_options() {
    TlsOptions options;
    options.io_limit_seconds = 120;
    return options;
  }

  // Every regular file of the project folder, with its content.
  FileSet folder_files() const {
    FileSet files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (!e.is_symlink() && e.is_regular_file())
        files[std::filesystem::relative(e.path(), folder).string()] = read_file(e.path());
    return files;
  }
  // The folder as it is now with `changed` written over it and `dropped` left out.
  FileSet next_version(const FileSet& changed, const std::vector<std::string>& dropped = {}) const {
    FileSet files = folder_files();
    for (const auto& [path, bytes] : changed) files[path] = bytes;
    for (const auto& path : dropped) files.erase(path);
    return files;
  }
  static std::map<std::string, std::string> hashes(const FileSet& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) out[path] = sha256_hex(bytes);
    return out;
  }

  // Opens a publish of `files`, uploads what the server asks for and commits; the staging id.
  std::string committed_staging(const FileSet& files, std::uint64_t base_seq, bool force = false,
                                const std::string& note = "") const {
    nlohmann::json manifest = nlohmann::json::array();
    for (const auto& [path, bytes] : files)
      manifest.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    nlohmann::json body{{"baseSeq", base_seq}, {"force", force}, {"manifest", manifest}};
    if (!note.empty()) body["note"] = note;
    HttpAnswer opened = call("/projects/" + id + "/publish", body.dump());
    EXPECT_EQ(opened.status, 201u) << opened.body;
    if (opened.status != 201u) return "";
    nlohmann::json reply = nlohmann::json::parse(opened.body);
    std::string staging = reply["stagingId"];
    // The uploads share one connection while the server keeps it open: a TLS handshake each would cost more
    // than the uploads.
    std::unique_ptr<TlsClient> client;
    for (const auto& need : reply["need"]) {
      const std::string path = need.get<std::string>();
      if (!client) {
        client = std::make_unique<TlsClient>(port);
        EXPECT_TRUE(client->connect());
      }
      HttpAnswer sent = client->request(http::verb::put, "/kd-publish/v1/staging/" + staging + "/file?path=" + path,
                                        {{"Authorization", key.authorization()}, {"content-type", "application/octet-stream"}},
                                        files.at(path));
      EXPECT_EQ(sent.status, 200u) << sent.body;
      for (const auto& [name, value] : sent.headers)
        if (name == "connection" && value == "close") client.reset();
    }
    HttpAnswer committed = call("/staging/" + staging + "/commit");
    EXPECT_EQ(committed.status, 200u) << committed.body;
    return staging;
  }

  // The seq of the project's version record; none without one.
  std::optional<std::uint64_t> record_seq() const {
    std::string text = read_file(data / id / "publish-version.json");
    if (text.empty()) return std::nullopt;
    return nlohmann::json::parse(text)["seq"].get<std::uint64_t>();
  }
  // The seq of the record once there is one: the Manager writes the first on its own, when its folder watch
  // first looks at the project, which may be after the project runs.
  std::uint64_t written_seq() const {
    EXPECT_TRUE(eventually([&] { return record_seq().has_value(); })) << "no version record";
    return record_seq().value_or(0);
  }
  std::filesystem::path apply_dir() const { return data / "publish" / "apply" / id; }

  TestDir dir;
  std::filesystem::path data = dir.path / "data";
  std::filesystem::path socket = dir.path / "m.sock";
  std::string id = project_id(61);
  std::filesystem::path folder;
  TestKey key;
  std::uint16_t port = 0;
  // How the next start spells the data folder (empty: `data` as it is) and the folder it starts in (none:
  // the test's own).
  std::string data_arg;
  std::optional<std::filesystem::path> working_dir;
  // Runs in the Manager's process before its program starts (a mount namespace of its own, say).
  std::function<bool()> in_manager_child;
  std::size_t log_offset = 0;
  std::unique_ptr<ManagerProcess> manager;
};

}  // namespace kd::manager::testing
