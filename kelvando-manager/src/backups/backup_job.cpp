// One backup job: the checks of the schedule's folder and password, the archive written on its own thread,
// and the retention.
#include "backups/backup_job.hpp"

#include "backups/backup_leftovers.hpp"
#include "backups/backup_parts.hpp"
#include "backups/backup_retention.hpp"
#include "backups/schedule_password.hpp"
#include "kd/backup/database_connector.hpp"
#include "kd/backup/perform_backup.hpp"
#include "kd/io_error.hpp"
#include "kd/unique_fd.hpp"
#include "kd/win/links.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace kd::manager {

namespace {

namespace fs = std::filesystem;

using JobAnswer = std::optional<Result<backup::BackupOutcome, ErrorText>>;
using AnswerChannel = Channel<JobAnswer>;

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

// Sends the thread's answer once; a thread that ends without one (an escaped failure) sends none, which the
// job reads as a backup that stopped unexpectedly.
class ThreadAnswer {
 public:
  explicit ThreadAnswer(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  ThreadAnswer(const ThreadAnswer&) = delete;
  ThreadAnswer& operator=(const ThreadAnswer&) = delete;
  ~ThreadAnswer() {
    if (!sent_) (void)channel_->try_send(boost::system::error_code{}, JobAnswer{});
  }
  void send(Result<backup::BackupOutcome, ErrorText> result) {
    sent_ = channel_->try_send(boost::system::error_code{}, JobAnswer(std::move(result)));
  }

 private:
  std::shared_ptr<AnswerChannel> channel_;
  bool sent_ = false;
};

// The body of the "kd-backup" thread: its own single-thread runtime, the backup on it to its end, the
// answer through the channel.
void backup_thread(std::shared_ptr<AnswerChannel> channel, std::shared_ptr<backup::BackupRequest> request, UniqueFd folder) {
  (void)::pthread_setname_np(::pthread_self(), std::string(backup_thread_name).c_str());
  ThreadAnswer answer(std::move(channel));
  try {
    asio::io_context context(1);
    // Without the administrator login (no machine key yet) a backup of the folder alone still goes ahead;
    // a part that needs the database fails with the reason.
    auto admin = backup::administrator_connector();
    std::unique_ptr<backup::BackupDbConnector> connector;
    if (admin) {
      connector = std::make_unique<backup::KelvandoDatabaseConnector>(std::move(*admin));
    } else {
      connector = std::make_unique<NoDatabaseLogin>(admin.error().text());
    }
    request->folder_fd = folder.get();
    std::optional<Result<backup::BackupOutcome, ErrorText>> result;
    asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
          auto done = co_await backup::perform_backup(*request, *connector);
          if (done) {
            result.emplace(std::move(*done));
          } else {
            result.emplace(ErrorText::of(done.error().text()));
          }
        },
        asio::detached);
    context.run();
    if (result) answer.send(std::move(*result));
  } catch (const std::exception& e) {
    answer.send(ErrorText::of(e.what()));
  }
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

  auto request = std::make_shared<backup::BackupRequest>();
  request->project_folder = found->project_folder;
  request->parts = std::move(parts);
  request->archive_path = fs::path(schedule.folder) / file_name;
  request->password = std::move(password);
  request->stop = &supervisor.stopping();

  // The thread gets a descriptor of its own: it is never joined, and may outlive this job's.
  UniqueFd thread_folder(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!thread_folder.valid())
    co_return ErrorText::of(fmt::format("cannot start the backup ({})", IoError::last().text()));
  auto channel = std::make_shared<AnswerChannel>(supervisor.executor(), 1);
  try {
    std::thread(backup_thread, channel, request, std::move(thread_folder)).detach();
  } catch (const std::system_error& e) {
    co_return ErrorText::of(fmt::format("cannot start the backup ({})", e.code().message()));
  }

  auto [ec, answer] = co_await channel->async_receive(as_tuple_awaitable);
  if (ec || !answer) co_return ErrorText::of("the backup stopped unexpectedly");
  if (!*answer) co_return answer->error();
  BackupJobOutcome outcome;
  outcome.file = request->archive_path;
  outcome.bytes = (*answer)->summary.size;
  outcome.warnings = prune_old_backups(folder.get(), schedule.folder, found->name, schedule.keep, file_name, std::time(nullptr));
  co_return outcome;
}

}  // namespace kd::manager
