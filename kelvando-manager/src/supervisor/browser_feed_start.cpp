// Preparing the browser folder and starting the browser-feed thread.
#include "supervisor/browser_feed_start.hpp"

#include "kd/io_error.hpp"
#include "kd/log.hpp"
#include "kd/time_text.hpp"
#include "kd/win/accounts.hpp"
#include "kd/win/links.hpp"
#include "kd/win/security.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <pthread.h>

#include <system_error>
#include <thread>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// SYSTEM, Administrators and the process user: full access, inherited; Users: read. Protected.
constexpr std::string_view browser_folder_sddl = "D:P(A;OICI;FA;;;{})(A;OICI;FA;;;{})(A;OICI;FA;;;{})(A;OICI;FR;;;BU)";
constexpr std::string_view system_sid = "S-1-5-18";
constexpr std::string_view administrators_sid = "S-1-5-32-544";
constexpr std::string_view link_refused = "the folder is a link";

ErrorText text_of(const IoError& e) { return ErrorText::of(e.text()); }

// Whether the path is a link, looked at without following it; a missing path is not.
Result<bool, ErrorText> is_link_or_missing(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.is_not_found()) return false;
    return text_of(e);
  }
  return S_ISLNK(st.st_mode);
}

}  // namespace

Result<void, ErrorText> prepare_browser_folder(const fs::path& folder) {
  KD_TRY(bool link_before, is_link_or_missing(folder));
  if (link_before) return ErrorText::of(std::string(link_refused));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return text_of(IoError::from_errno(ec.value()));
  KD_TRY(bool link_after, map_error(kd::win::is_link(folder), text_of));
  if (link_after) return ErrorText::of(std::string(link_refused));
  KD_TRY(std::string self, map_error(kd::win::current_user_sid_string(), text_of));
  std::string sddl = fmt::format(fmt::runtime(browser_folder_sddl), system_sid, administrators_sid, self);
  return map_error(kd::win::set_folder_dacl(folder, sddl, true), text_of);
}

std::shared_ptr<BrowserFeed> start_browser_feed(const fs::path& data_dir) {
  fs::path folder = data_dir / std::string(browser_folder_name);
  if (auto prepared = prepare_browser_folder(folder); !prepared) {
    kd::log::warn(browser_feed_target,
                  fmt::format("Projects cannot open a web browser at sign-in: the browser folder cannot be prepared ({})",
                              prepared.error().text()));
    return nullptr;
  }
  BrowserFeedWriter writer(folder, first_browser_sequence(unix_millis_now(), scan_browser_folder(folder)));
  std::string empty_list = build_browser_feed_json({});
  writer.write_list(empty_list);
  auto feed = std::make_shared<BrowserFeed>(empty_list);
  try {
    std::thread thread([writer = std::move(writer), feed]() mutable {
      browser_feed_thread(std::move(writer), std::move(feed));
    });
    // Named here rather than by the thread itself, so that the name is in place before start-up goes on.
    pthread_setname_np(thread.native_handle(), std::string(browser_feed_thread_name).c_str());
    thread.detach();
  } catch (const std::system_error& e) {
    kd::log::warn(browser_feed_target, fmt::format("Projects cannot open a web browser at sign-in ({})", e.what()));
    return nullptr;
  }
  return feed;
}

}  // namespace kd::manager
