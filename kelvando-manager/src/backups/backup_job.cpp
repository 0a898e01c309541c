// One backup job: the checks of the schedule's folder and password, the archive written on its own thread,
// and the retention.
#include "backups/backup_job.hpp"

#include "backups/backup_leftovers.hpp"
#include "backups/backup_parts.hpp"
#include "backups/backup_retention.hpp"
#include "backups/backup_threads.hpp"
#include "backups/schedule_password.hpp"
#include "kd/backup/database_connector.hpp"
#include "kd/backup/perform_backup.hpp"
#include "kd/io_error.hpp"
#include "kd/unique_fd.hpp"
#include "kd/win/links.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kd::manager {

namespace {

namespace fs = std::filesystem;

using JobAnswer = std::optional<Result<backup::BackupOutcome, ErrorText>>;

std::string link_or_not_folder(std::string_view folder) {
  return fmt::format("the backup folder \"{}\" is a link or not a folder", folder);
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The schedule's folder opened as itself, never through a link at its end, and checked to be the folder its
// path names. The descriptor stays open for the whole job; everything the job makes or deletes in the folder
// goes through it.
Result<UniqueFd, ErrorText> open_backup_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code() == ELOOP || e.os_code() == ENOTDIR) return ErrorText::of(link_or_not_folder(folder));
    return ErrorText::of(fmt::format("cannot open the backup folder \"{}\" ({})", folder, e.text()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return ErrorText::of(fmt::format("cannot read the backup folder ({})", IoError::last().text()));
  if (!S_ISDIR(st.st_mode)) return ErrorText::of(link_or_not_folder(folder));
  auto final = win::final_path_of_handle(fd.get());
  if (!final) return ErrorText::of(fmt::format("cannot read the backup folder ({})", final.error().text()));
  if (without_trailing_slashes(final->path) != without_trailing_slashes(folder))
    return ErrorText::of(fmt::format(
        "the path of the backup folder \"{}\" goes through a link; set the schedule again with the real folder", folder));
  return fd;
}

Result<std::optional<backup::SecretText>, ErrorText> stored_password(const StoredSchedule& schedule) {
  if (!schedule.password) return std::optional<backup::SecretText>{};
  KD_TRY(auto plain, unprotect_schedule_password(*schedule.password));
  return std::optional<backup::SecretText>(std::move(plain));
}

// The connector when the administrator login cannot be built: every connect fails with the reason.
class NoDatabaseLogin final : public backup::BackupDbConnector {
 public:
  explicit NoDatabaseLogin(std::string reason) : reason_(std::move(reason)) {}
  awaitable<Result<std::unique_ptr<backup::BackupDbSession>, backup::DbConnectFailure>> connect(backup::DbTarget,
                                                                                               std::string) override {
    co_return backup::DbConnectFailure{false, reason_};
  }

 private:
  std::string reason_;
};

// The "kd-backup" thread's answer. The thread is never joined and may outlive the job, the Supervisor and
// the Manager's runtime, so it holds only what it shares: this slot, and the write end of a pipe that it
// closes when it ends, answer or not. The job waits for the end of the pipe on its own runtime.
struct AnswerSlot {
  std::mutex mutex;
  JobAnswer answer;
};

struct ThreadInputs {
  BackupThreadRuntime runtime;  // ends last, with the thread
  backup::BackupRequest request;
  std::shared_ptr<const std::atomic<bool>> stop;  // request.stop points into it
  UniqueFd folder;                                // request.folder_fd is it
  std::shared_ptr<AnswerSlot> slot;
  UniqueFd done;  // closed when the thread ends, after its answer is in the slot
};

// The body of the "kd-backup" thread: the backup on its own runtime to its end, the answer in the slot. A
// thread that ends without one (an escaped failure, or a runtime stopped at the end of the process) leaves
// the slot empty, which the job reads as a backup that stopped unexpectedly.
void backup_thread(ThreadInputs in) {
  (void)::pthread_setname_np(::pthread_self(), std::string(backup_thread_name).c_str());
  JobAnswer result;
  std::unique_ptr<backup::BackupDbConnector> connector;  // outlives the runtime, whose tasks use it
  try {
    // Without the administrator login (no machine key yet) a backup of the folder alone still goes ahead;
    // a part that needs the database fails with the reason.
    auto admin = backup::administrator_connector();
    if (admin) {
      connector = std::make_unique<backup::KelvandoDatabaseConnector>(std::move(*admin));
    } else {
      connector = std::make_unique<NoDatabaseLogin>(admin.error().text());
    }
    in.request.stop = in.stop.get();
    in.request.folder_fd = in.folder.get();
    asio::co_spawn(
        in.runtime.context(),
        [&]() -> awaitable<void> {
          auto done = co_await backup::perform_backup(in.request, *connector);
          if (done) {
            result.emplace(std::move(*done));
          } else {
            result.emplace(ErrorText::of(done.error().text()));
          }
        },
        asio::detached);
    in.runtime.context().run();
  } catch (const std::exception& e) {
    result.emplace(ErrorText::of(e.what()));
  }
  // A runtime stopped before its backup ended still holds the backup's tasks, connections and files.
  in.runtime.close();
  connector.reset();
  {
    std::lock_guard guard(in.slot->mutex);
    in.slot->answer = std::move(result);
  }
  // What the crypto library keeps for this thread (its random generators, made by the login's nonce) goes
  // now, before the thread takes itself off the running list: left to the thread's exit, it may fall in
  // the process's exit handlers, after the library's own clean-up, and never be freed.
  OPENSSL_thread_stop();
}

}  // namespace

std::optional<FoundSchedule> find_backup_schedule(Supervisor& supervisor, std::string_view uuid) {
  auto found = supervisor.with_entry(uuid, [](const ProjectEntry& e) -> std::optional<FoundSchedule> {
    if (!e.registered.backup) return std::nullopt;
    return FoundSchedule{*e.registered.backup, e.registered.folder, e.status.name};
  });
  if (!found) return std::nullopt;
  return std::move(*found);
}

awaitable<Result<BackupJobOutcome, ErrorText>> run_backup_job(Supervisor& supervisor, std::string uuid) {
  auto found = find_backup_schedule(supervisor, uuid);
  if (!found) co_return ErrorText::of(std::string(no_backup_schedule_text));
  const StoredSchedule& schedule = found->schedule;
  KD_CO_TRY(UniqueFd folder, open_backup_folder(schedule.folder));
  (void)remove_unfinished_archives(folder.get(), schedule.folder, found->name);
  KD_CO_TRY(auto password, stored_password(schedule));
  KD_CO_TRY(auto parts, parse_backup_parts(fmt::format("{}", fmt::join(schedule.parts, ","))));

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string file_name = backup::backup_file_name(found->name, local);

  const fs::path archive = fs::path(schedule.folder) / file_name;
  std::optional<BackupThreadRuntime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    co_return ErrorText::of(e.what());  // the runtime cannot be built
  }
  ThreadInputs in{std::move(*runtime)};
  in.request.project_folder = found->project_folder;
  in.request.parts = std::move(parts);
  in.request.archive_path = archive;
  in.request.password = std::move(password);
  in.stop = supervisor.stopping_flag();
  in.slot = std::make_shared<AnswerSlot>();
  auto cannot_start = [](const std::string& why) { return ErrorText::of(fmt::format("cannot start the backup ({})", why)); };
  // The thread gets a descriptor of the folder of its own: it may outlive this job's.
  in.folder = UniqueFd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!in.folder.valid()) co_return cannot_start(IoError::last().text());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) co_return cannot_start(IoError::last().text());
  UniqueFd done_read(ends[0]);
  in.done = UniqueFd(ends[1]);
  const std::shared_ptr<AnswerSlot> slot = in.slot;
  try {
    std::thread(backup_thread, std::move(in)).detach();
  } catch (const std::system_error& e) {
    co_return cannot_start(e.code().message());
  }

  asio::posix::stream_descriptor thread_end(co_await asio::this_coro::executor, done_read.release());
  auto [ec] = co_await thread_end.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple_awaitable);
  JobAnswer answer;
  if (!ec) {
    std::lock_guard guard(slot->mutex);
    answer = std::move(slot->answer);
  }
  if (!answer) co_return ErrorText::of("the backup stopped unexpectedly");
  if (!*answer) co_return answer->error();
  BackupJobOutcome outcome;
  outcome.file = archive;
  outcome.bytes = (*answer)->summary.size;
  outcome.warnings = prune_old_backups(folder.get(), schedule.folder, found->name, schedule.keep, file_name, std::time(nullptr));
  co_return outcome;
}

}  // namespace kd::manager
