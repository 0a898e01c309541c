// The browser feed: running-<sequence>.json lists of running projects for the sign-in program, written by
// the "browser-feed" thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::manager {

inline constexpr std::string_view browser_folder_name = "browser";
inline constexpr std::string_view browser_feed_thread_name = "browser-feed";
inline constexpr std::string_view browser_feed_target = "kelvando_manager::browser_feed";

// What the feed needs of a project that wants a browser; only modes 1 and 2 are kept.
struct BrowserEntry {
  std::string url;
  std::optional<std::string> cert_sha256;
  std::uint8_t mode = 0;
};

struct BrowserFeedItem {
  std::string id;
  std::string run;
  std::uint8_t mode = 0;
  std::string url;
  std::optional<std::string> cert_sha256;
};

// A running project as the Supervisor lists it for the feed.
struct RunningProject {
  std::string uuid;
  std::uint32_t pid = 0;
  std::int64_t since_ms = 0;
};

// The stable id of a project in the feed: 16 hex digits of SHA-256("kelvando-browser-feed|" + uuid).
std::string browser_feed_id(std::string_view uuid);
BrowserFeedItem make_browser_feed_item(const RunningProject& project, const BrowserEntry& entry);
// The same with the project's feed id already worked out.
BrowserFeedItem make_browser_feed_item(const RunningProject& project, const BrowserEntry& entry, std::string id);

// The compact feed text, keys in ascending order; items sorted by id, a repeated id keeps the later item.
std::string build_browser_feed_json(std::vector<BrowserFeedItem> items);

// One item as it stands in the feed text, written once and kept while the item stays the same.
std::string browser_feed_item_json(const BrowserFeedItem& item);
// An item's id and its text from browser_feed_item_json; both must outlive the join.
struct BrowserFeedItemText {
  std::string_view id;
  std::string_view json;
};
// The feed text of items already written: the same text build_browser_feed_json gives for the items.
std::string join_browser_feed(std::vector<BrowserFeedItemText> items);

// The number of a feed file name: exactly "running-" + 20 decimal digits + ".json", fitting 64 bits.
std::optional<std::uint64_t> parse_running_name(std::string_view name);
// "running-" + the number in 20 digits + ".json".
std::string running_file_name(std::uint64_t sequence);
// The highest feed file number in the folder; none when there is none or the folder cannot be listed.
std::optional<std::uint64_t> scan_browser_folder(const std::filesystem::path& folder);
// The first sequence value: the time in milliseconds times 1000, or the highest existing number when larger
// (the first list then takes the next number, so numbers keep growing across restarts).
std::uint64_t first_browser_sequence(std::uint64_t now_ms, std::optional<std::uint64_t> highest_existing);

// The writer, owned by the browser-feed thread (the main task uses it once before the thread starts).
class BrowserFeedWriter {
 public:
  BrowserFeedWriter(std::filesystem::path folder, std::uint64_t sequence)
      : folder_(std::move(folder)), sequence_(sequence) {}

  // Writes the text as the next running-<n>.json and removes older lists and leftover temporary files.
  // A failure is logged at most once every 300 s; false then.
  bool write_list(std::string_view text);
  std::uint64_t sequence() const { return sequence_; }

 private:
  void remove_older_lists(std::uint64_t current);

  std::filesystem::path folder_;
  std::uint64_t sequence_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// The hand-over between the Supervisor and the thread: the newest text waits here until the thread takes it.
class BrowserFeed {
 public:
  explicit BrowserFeed(std::string first_text) : last_text_(std::move(first_text)) {}

  // Takes the text when it differs from the last one handed over, and wakes the thread.
  void hand_over(std::string text);
  // The thread's wait: the pending text, or none after `limit` without one (no limit when absent).
  std::optional<std::string> take(std::optional<std::chrono::milliseconds> limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string last_text_;
  std::optional<std::string> pending_;
};

// Body of the browser-feed thread: writes every new list, retrying a failed one every 5 s until a newer one
// arrives. It runs until the process ends.
void browser_feed_thread(BrowserFeedWriter writer, std::shared_ptr<BrowserFeed> feed);

}  // namespace kd::manager
