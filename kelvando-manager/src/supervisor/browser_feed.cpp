// Browser feed texts, file names, the list writer and the browser-feed thread.
#include "supervisor/browser_feed.hpp"

#include "kd/atomic_file.hpp"
#include "kd/hex.hpp"
#include "kd/log.hpp"
#include "kd/text.hpp"

#include "kd/crypto_algorithms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view feed_id_prefix = "kelvando-browser-feed|";
constexpr std::string_view running_prefix = "running-";
constexpr std::string_view running_suffix = ".json";
// The largest 64-bit number has 20 digits, so with zero padding every sequence fits and names sort
// as text in numeric order. running_file_name spells the same width and affixes in its own format
// string, so they must change together.
constexpr std::size_t running_digits = 20;
constexpr std::chrono::seconds warning_interval{300};
constexpr std::chrono::milliseconds retry_interval{5000};
constexpr int feed_version = 1;

// The prefix test comes first, so temporary files of other names in the folder are left alone.
bool is_leftover_temp(std::string_view name) {
  if (!name.starts_with(running_prefix)) return false;
  return name.ends_with(".tmp") || name.find(".json.tmp-") != std::string_view::npos;
}

}  // namespace

std::string browser_feed_id(std::string_view uuid) {
  std::string input = std::string(feed_id_prefix) + std::string(uuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, kd::crypto::sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, 8));
}

BrowserFeedItem make_browser_feed_item(const RunningProject& project, const BrowserEntry& entry) {
  return make_browser_feed_item(project, entry, browser_feed_id(project.uuid));
}

BrowserFeedItem make_browser_feed_item(const RunningProject& project, const BrowserEntry& entry, std::string id) {
  // For pid 412 and since_ms 1700000000000 the run is "412-1700000000000". A restarted project
  // keeps its id but gets another run, even if the pid is reused.
  return BrowserFeedItem{std::move(id), fmt::format("{}-{}", project.pid, project.since_ms), entry.mode, entry.url,
                         entry.cert_sha256};
}

std::string browser_feed_item_json(const BrowserFeedItem& item) {
  nlohmann::json o = nlohmann::json::object();
  o["certSha256"] = item.cert_sha256 ? nlohmann::json(*item.cert_sha256) : nlohmann::json(nullptr);
  o["id"] = item.id;
  o["mode"] = item.mode;
  o["run"] = item.run;
  o["url"] = item.url;
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string join_browser_feed(std::vector<BrowserFeedItemText> items) {
  // Stability matters: items with equal ids stay in the order given, which lets the loop below
  // keep the later one.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<BrowserFeedItemText> unique;
  unique.reserve(items.size());
  std::size_t size = 0;
  for (const auto& item : items) {
    if (!unique.empty() && unique.back().id == item.id) {
      // Only the text length is taken back, not the comma byte, so the size is a slight
      // overestimate, used for the reserve alone. Texts of 50 and 60 bytes under one id count 51,
      // then 1, then 62.
      size -= unique.back().json.size();
      unique.back() = item;
    } else {
      unique.push_back(item);
    }
    size += item.json.size() + 1;
  }
  // The keys of the feed object in ascending order, as a JSON value is written.
  constexpr std::string_view head = R"({"projects":[)";
  const std::string tail = fmt::format(R"(],"v":{}}})", feed_version);
  std::string text;
  text.reserve(head.size() + size + tail.size());
  text += head;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i > 0) text += ',';
    text += unique[i].json;
  }
  text += tail;
  return text;
}

std::string build_browser_feed_json(std::vector<BrowserFeedItem> items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(browser_feed_item_json(item));
  std::vector<BrowserFeedItemText> joined;
  joined.reserve(items.size());
  // The views point into items and texts, so they are made once texts has stopped growing, and
  // both vectors live until the join has built its own string.
  for (std::size_t i = 0; i < items.size(); ++i) joined.push_back(BrowserFeedItemText{items[i].id, texts[i]});
  return join_browser_feed(std::move(joined));
}

std::optional<std::uint64_t> parse_running_name(std::string_view name) {
  if (name.size() != running_prefix.size() + running_digits + running_suffix.size()) return std::nullopt;
  if (!name.starts_with(running_prefix) || !name.ends_with(running_suffix)) return std::nullopt;
  std::string_view digits = name.substr(running_prefix.size(), running_digits);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 is accepted, while the same
    // number ending in 6 gives none.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string running_file_name(std::uint64_t sequence) { return fmt::format("running-{:020}.json", sequence); }

std::optional<std::uint64_t> scan_browser_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::uint64_t> highest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the scan but keeps the highest number found so far.
    if (ec) break;
    if (auto n = parse_running_name(it->path().filename().native())) highest = std::max(highest.value_or(0), *n);
  }
  return highest;
}

std::uint64_t first_browser_sequence(std::uint64_t now_ms, std::optional<std::uint64_t> highest_existing) {
  // Dividing the limit avoids a wrapped product; a time too large for the multiplication gives the
  // maximum instead.
  std::uint64_t from_clock = now_ms > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : now_ms * 1000;
  return std::max(from_clock, highest_existing.value_or(0));
}

bool BrowserFeedWriter::write_list(std::string_view text) {
  // Advances even when the write then fails, so a retry uses a fresh number and gaps in the
  // sequence are normal.
  ++sequence_;
  fs::path target = folder_ / running_file_name(sequence_);
  auto written = write_file_atomically(target, text, 0644);
  if (!written) {
    auto now = std::chrono::steady_clock::now();
    if (!last_warning_ || now - *last_warning_ >= warning_interval) {
      last_warning_ = now;
      kd::log::warn(browser_feed_target, fmt::format("Cannot write the browser list ({})", written.error().text()));
    }
    return false;
  }
  // Runs only after the new list is in place, so a failed write leaves the previous list for
  // readers.
  remove_older_lists(sequence_);
  return true;
}

void BrowserFeedWriter::remove_older_lists(std::uint64_t current) {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    auto n = parse_running_name(name);
    // The current list and any higher number stay. A file that cannot be removed is tried again
    // after the next successful write.
    if ((n && *n < current) || is_leftover_temp(name) || name == "running.json") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void BrowserFeed::hand_over(std::string text) {
  {
    std::lock_guard guard(mutex_);
    if (text == last_text_) return;
    last_text_ = text;
    // Replaces a text the thread has not taken yet, so intermediate lists may never be written;
    // only the newest counts.
    pending_ = std::move(text);
  }
  changed_.notify_all();
}

std::optional<std::string> BrowserFeed::take(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return pending_.has_value(); };
  if (limit) {
    if (!changed_.wait_for(lock, *limit, ready)) return std::nullopt;
  } else {
    changed_.wait(lock, ready);
  }
  std::optional<std::string> text = std::move(pending_);
  // A moved-from optional still holds a value, so without the reset the next take would return at
  // once with a moved-from text.
  pending_.reset();
  return text;
}

void browser_feed_thread(BrowserFeedWriter writer, std::shared_ptr<BrowserFeed> feed) {
  std::optional<std::string> failed;
  for (;;) {
    std::optional<std::string> text = feed->take(failed ? std::optional(retry_interval) : std::nullopt);
    // take returns none only after a time limit, which is set only while a failed text is kept, so
    // text holds a value from here on. A newer text displaces the failed one.
    if (!text) text = std::move(failed);
    failed.reset();
    if (!writer.write_list(*text)) failed = std::move(text);
  }
}

}  // namespace kd::manager
