// Control socket instances on real Unix sockets: the single-Manager lock across processes (SIGKILL included),
// mode and group from the SDDL, and clients identified while running as root, nobody and an operator.
#include "kd/win/accounts.hpp"
#include "kd/win/pipe_client.hpp"
#include "kd/win/pipe_instance.hpp"
#include "kd/win/pipe_name.hpp"
#include "test_support.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <poll.h>

#include <cstring>
#include <optional>

namespace kd::win {
namespace {

using test::TempDir;

constexpr const char* fixed_part = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

std::string sddl_with_group(gid_t gid) { return std::string(fixed_part) + "(A;;0x120083;;;" + group_sid_string(gid) + ")"; }

// Connects to the socket; 0 on success, else the errno. With `linger`, stays connected until the server
// closes the connection.
int connect_to(const std::string& path, bool linger) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (rc == 0 && linger) {
    char byte = 0;
    (void)!read(fd, &byte, 1);
  }
  close(fd);
  return rc;
}

struct ClientRun {
  int exit_code = -1;
  std::optional<PipeClient> identity;
};

// A client process as nobody (or `uid`, with `groups`) or as root: connects, and the server identifies it.
ClientRun run_client(PipeInstance& server, bool as_nobody, std::vector<gid_t> groups = {}, uid_t uid = test::nobody_uid) {
  std::string path = server.socket_path();
  pid_t pid = fork();
  if (pid == 0) {
    if (as_nobody && (setgroups(groups.size(), groups.data()) != 0 || setgid(test::nogroup_gid) != 0 || setuid(uid) != 0))
      _exit(99);
    _exit(connect_to(path, true));
  }
  ClientRun run;
  // Accept only when a client is waiting: the child may also fail to connect.
  pollfd pfd{server.native_handle(), POLLIN, 0};
  for (int waited = 0; waited < 100; ++waited) {
    if (poll(&pfd, 1, 20) == 1) {
      int conn = accept4(server.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      auto id = identify_pipe_client(conn);
      if (id) run.identity = *id;
      close(conn);
      break;
    }
    if (waitpid(pid, &run.exit_code, WNOHANG) == pid) {
      run.exit_code = WEXITSTATUS(run.exit_code);
      return run;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WEXITSTATUS(status);
  return run;
}

struct stat stat_of(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

TEST(PipeInstance, ModeGroupAndLock) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  std::string path = (tmp / "ctl.sock").string();
  auto first = create_pipe_instance(path, sddl_with_group(test::nogroup_gid), true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->socket_path(), path);
  EXPECT_GE(first->native_handle(), 0);
  auto st = stat_of(path);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, test::nogroup_gid);
  EXPECT_TRUE(std::filesystem::exists(tmp / "ctl.lock"));

  auto second = create_pipe_instance(path, sddl_with_group(test::nogroup_gid), true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_pipe_in_use(second.error()));
  EXPECT_EQ(second.error().text(), "Permission denied (os error 13)");
  EXPECT_TRUE(S_ISSOCK(stat_of(path).st_mode));  // the live socket stays

  // Without the operators entry: root's group.
  std::string other = (tmp / "plain.sock").string();
  auto plain = create_pipe_instance(other, fixed_part, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(stat_of(other).st_mode & 07777, 0660u);
  EXPECT_EQ(stat_of(other).st_gid, 0u);

  // Dropping the first instance removes its socket and frees the name.
  { PipeInstance gone = std::move(*first); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(create_pipe_instance(path, fixed_part, true));
}

TEST(PipeInstance, SecondManagerAfterTheFirstWasKilled) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  std::string path = (tmp / "guard.sock").string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto inst = create_pipe_instance(path, fixed_part, true);
    char c = inst ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto while_alive = create_pipe_instance(path, fixed_part, true);
  ASSERT_FALSE(while_alive);
  EXPECT_TRUE(is_pipe_in_use(while_alive.error()));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(S_ISSOCK(stat_of(path).st_mode));  // the killed Manager left its socket behind
  auto after = create_pipe_instance(path, fixed_part, true);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(connect_to(path, false), 0);
}

TEST(PipeClientIdentity, RootNobodyAndOperators) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const gid_t operators = 1;  // "daemon" stands in for the operators group
  auto server = create_pipe_instance((tmp / "id.sock").string(), sddl_with_group(operators), true);
  ASSERT_TRUE(server) << server.error().text();

  auto root = run_client(*server, false);
  EXPECT_EQ(root.exit_code, 0);
  ASSERT_TRUE(root.identity);
  EXPECT_EQ(root.identity->sid, "S-1-5-18");
  EXPECT_EQ(root.identity->account, computer_name() + "\\root");
  EXPECT_TRUE(root.identity->is_admin);

  auto operator_client = run_client(*server, true, {operators});
  EXPECT_EQ(operator_client.exit_code, 0);
  ASSERT_TRUE(operator_client.identity);
  EXPECT_EQ(operator_client.identity->sid, "S-1-22-1-65534");
  EXPECT_EQ(operator_client.identity->account, computer_name() + "\\nobody");
  EXPECT_FALSE(operator_client.identity->is_admin);

  // A user that the user database does not know (deleted meanwhile): the SID string stands for the name.
  auto deleted = run_client(*server, true, {operators}, 3999999);
  EXPECT_EQ(deleted.exit_code, 0);
  ASSERT_TRUE(deleted.identity);
  EXPECT_EQ(deleted.identity->sid, "S-1-22-1-3999999");
  EXPECT_EQ(deleted.identity->account, "S-1-22-1-3999999");

  // Not in the group: the socket's mode keeps nobody out.
  auto outsider = run_client(*server, true);
  EXPECT_EQ(outsider.exit_code, EACCES);
  EXPECT_FALSE(outsider.identity);

  // nobody's own group as the socket's group.
  auto second = create_pipe_instance((tmp / "nobody.sock").string(), sddl_with_group(test::nogroup_gid), true);
  ASSERT_TRUE(second);
  auto nobody = run_client(*second, true);
  EXPECT_EQ(nobody.exit_code, 0);
  ASSERT_TRUE(nobody.identity);
  EXPECT_EQ(nobody.identity->sid, "S-1-22-1-65534");
  EXPECT_FALSE(nobody.identity->is_admin);

  EXPECT_FALSE(identify_pipe_client(-1));
}

TEST(PipeInstance, ManagerThatIsNotRoot) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  auto folder = tmp / "run";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), test::nobody_uid, test::nogroup_gid), 0);
  std::string path = (folder / "ctl.sock").string();
  int code = test::run_as_nobody([&] {
    auto inst = create_pipe_instance(path, fixed_part, true);
    if (!inst) return 1;
    struct stat st = stat_of(path);
    // root's group is out of reach: the socket keeps the Manager's own group, still 0660.
    if ((st.st_mode & 07777) != 0660 || st.st_uid != test::nobody_uid || st.st_gid != test::nogroup_gid) return 2;
    auto id_check = create_pipe_instance(path, fixed_part, true);
    if (id_check || !is_pipe_in_use(id_check.error())) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // A Manager of another user takes the name over, with the lock file that the first one left.
  auto inst = create_pipe_instance(path, fixed_part, true);
  EXPECT_TRUE(inst) << inst.error().text();
}

TEST(PipeInstance, RefusedNamesAndSecurityTexts) {
  struct Case {
    std::string name, sddl, error;
  } cases[] = {
      {"relative.sock", fixed_part, "invalid pipe name"},
      {"\\\\.\\pipe\\a/b", fixed_part, "invalid pipe name"},
      {"/tmp/x.sock", "O:BA", "invalid SDDL for a socket: no DACL"},
      {"/tmp/x.sock", std::string(fixed_part) + "(A;;GA;;;S-1-22-1-4242)", "invalid SDDL for a socket: S-1-22-1-4242 is not the socket's owner"},
      {"/tmp/x.sock", sddl_with_group(1) + "(A;;GA;;;S-1-22-2-2)", "invalid SDDL for a socket: a socket has one group only"},
      {"/tmp/x.sock", "D:P(A;;GA;;;S-1-5-21-1-2-3)", "invalid SDDL: the account S-1-5-21-1-2-3 has no counterpart on this system"},
  };
  for (const auto& c : cases) {
    auto r = create_pipe_instance(c.name, c.sddl, true);
    ASSERT_FALSE(r) << c.name << " " << c.sddl;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Read-only access cannot connect a client that must write its requests.
  auto access = socket_access_of_sddl(std::string(fixed_part) + "(A;;0x1200a9;;;BU)");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->mode, 0660u);
  EXPECT_EQ(access->group, 0u);
  auto operators = socket_access_of_sddl(sddl_with_group(42) + "(A;;0x120083;;;S-1-22-2-42)");
  ASSERT_TRUE(operators);
  EXPECT_EQ(operators->mode, 0660u);
  EXPECT_EQ(operators->group, 42u);
}

TEST(PipeInstance, CreatesTheSocketFolder) {
  KD_REQUIRE_ROOT();
  bool existed = std::filesystem::exists(socket_folder);
  std::string name = std::string(pipe_prefix) + "kd-win-test-" + std::to_string(getpid());
  {
    mode_t old_umask = umask(077);
    auto inst = create_pipe_instance(name, fixed_part, true);
    umask(old_umask);
    ASSERT_TRUE(inst) << inst.error().text();
    EXPECT_EQ(inst->socket_path(), std::string(socket_folder) + "/kd-win-test-" + std::to_string(getpid()) + ".sock");
    if (!existed) {
      EXPECT_EQ(stat_of(std::string(socket_folder)).st_mode & 07777, 0755u);
    }
    EXPECT_EQ(stat_of(socket_lock_path(inst->socket_path())).st_mode & 07777, 0644u);
    EXPECT_EQ(stat_of(inst->socket_path()).st_mode & 07777, 0660u);
    std::filesystem::remove(socket_lock_path(inst->socket_path()));
  }
  if (!existed) rmdir(std::string(socket_folder).c_str());
}

}  // namespace
}  // namespace kd::win
