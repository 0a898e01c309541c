// The service command under a stand-in service manager: a datagram socket in NOTIFY_SOCKET receives
// READY=1 after start and STOPPING=1 with the wait hint on SIGTERM; exit codes 0, 1 and 2.
#include "manager_process.hpp"
#include "test_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace kd::manager {
namespace {

using testing::eventually;
using testing::ManagerProcess;
using testing::read_file;
using testing::TestDir;
namespace fs = std::filesystem;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Construct it before the Manager is launched: bind creates the socket file, and a datagram sent
  // earlier would find no receiver. The address is zeroed first and strncpy copies at most one
  // byte less than sun_path holds, so the path stays zero-terminated; a longer path would be cut
  // and bind a different name.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram, or "" when none comes within the limit.
  std::string next(int limit_ms = 20000) {
    // A return of 1 means the descriptor is ready; a timeout gives 0 and a failure -1, and both
    // end as the empty string.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return "";
    char buffer[4096];
    // One recv takes a single datagram, so READY=1 and a later message cannot run together.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(ServiceEntry, OutsideTheServiceManagerItPrintsTheMessageAndExits2) {
  TestDir dir;
  ManagerProcess manager({"service", "--data-dir", (dir / "data").string()}, dir / "stderr.txt");
  EXPECT_EQ(manager.wait(), 2);
  EXPECT_EQ(manager.stderr_text(),
            "error: \"service\" is started by systemd. Use \"kelvando-manager install\" to install the service, or "
            "\"console\" to run it here.\n");
  // The refusal comes before the data folder is created.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(ServiceEntry, ReportsReadyThenStopsOnSigtermOnly) {
  TestDir dir;
  NotifySocket notify(dir / "notify.sock");
  fs::path data = dir / "data";
  fs::path log = data / "logs" / "manager.log";
  // The Manager's own program serves as the Runtime path because that path has to exist, as the
  // failing run below shows. No project is registered in the fresh data folder, so it is not
  // launched as a Runtime.
  ManagerProcess manager({"service", "--data-dir", data.string(), "--pipe", (dir / "m.sock").string(), "--runtime",
                          KD_MANAGER_EXE},
                         dir / "stderr.txt", notify.path().string());
  EXPECT_EQ(notify.next(), "READY=1");
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Manager started") != std::string::npos; }));

  // Ctrl+C does not stop the service; only the service manager's SIGTERM does.
  manager.send(SIGINT);
  manager.send(SIGTERM);
  // 35000000 microseconds ask systemd for 35 s to finish the stop.
  EXPECT_EQ(notify.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=35000000");
  EXPECT_EQ(manager.wait(), 0);
  std::string text = read_file(log);
  EXPECT_NE(text.find("Kelvando Runtime Manager stopped\n"), std::string::npos);
  // Equal first and last positions mean the word was logged once, so the two signals led to a
  // single stop.
  EXPECT_EQ(text.find("stopping"), text.rfind("stopping"));
  // In service mode the log goes to the file only.
  EXPECT_EQ(manager.stderr_text(), "");
}

TEST(ServiceEntry, AStopRequestDuringStartUpIsKeptForTheWait) {
  TestDir dir;
  NotifySocket notify(dir / "notify.sock");
  fs::path log = dir / "data" / "logs" / "manager.log";
  ManagerProcess manager({"service", "--data-dir", (dir / "data").string(), "--pipe", (dir / "m.sock").string(),
                          "--runtime", KD_MANAGER_EXE},
                         dir / "stderr.txt", notify.path().string());
  EXPECT_EQ(notify.next(), "READY=1");
  // Sent straight after READY=1, without waiting for the start line in the log, so the signal may
  // come before the Manager waits for one. It must be remembered, not lost.
  manager.send(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=35000000");
  EXPECT_EQ(manager.wait(), 0);
  std::string text = read_file(log);
  auto started = text.find("Kelvando Runtime Manager started");
  auto stopping = text.find("Kelvando Runtime Manager stopping");
  auto stopped = text.find("Kelvando Runtime Manager stopped");
  ASSERT_NE(started, std::string::npos);
  // A text that was not found gives npos, the largest position. A missing stopping line therefore
  // passes this check but fails the next one, since npos is not less than another position.
  EXPECT_LT(started, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_NE(stopped, std::string::npos);
}

TEST(ServiceEntry, AFailedRunExits1SoThatSystemdRestartsIt) {
  TestDir dir;
  NotifySocket notify(dir / "notify.sock");
  fs::path data = dir / "data";
  ManagerProcess manager({"service", "--data-dir", data.string(), "--pipe", (dir / "m.sock").string(), "--runtime",
                          (dir / "missing").string()},
                         dir / "stderr.txt", notify.path().string());
  // Readiness is reported before the Runtime path is found missing, so the failure follows as a
  // STATUS text and exit code 1.
  EXPECT_EQ(notify.next(), "READY=1");
  std::string message = (dir / "missing").string() + " was not found";
  EXPECT_EQ(notify.next(), "STATUS=" + message);
  EXPECT_EQ(manager.wait(), 1);
  EXPECT_NE(read_file(data / "logs" / "manager.log").find(" ERROR " + message + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kd::manager
