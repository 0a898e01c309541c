// Start of the browser feed: the secured browser folder, the first empty list and the browser-feed thread.
#pragma once

#include "kd/result.hpp"
#include "supervisor/browser_feed.hpp"

#include <filesystem>
#include <memory>

namespace kd::manager {

// Creates <folder> with its missing ancestors, refusing a link, and gives it its protected access list.
Result<void, ErrorText> prepare_browser_folder(const std::filesystem::path& folder);

// Prepares <data folder>/browser, writes the empty list and starts the thread. Null when the feed cannot
// run; the reason is logged as a warning.
std::shared_ptr<BrowserFeed> start_browser_feed(const std::filesystem::path& data_dir);

}  // namespace kd::manager
