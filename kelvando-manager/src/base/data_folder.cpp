// The data folder made absolute and plain.
#include "base/data_folder.hpp"

#include "kd/io_error.hpp"

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

namespace kd::manager {

namespace fs = std::filesystem;

namespace {

// The parent of `folder` as ".." reaches it: through the folder's real place when it exists.
std::string parent_as_reached(const std::string& folder) {
  std::string from = folder;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(folder.c_str(), nullptr), &::free);
  if (real) from = real.get();
  const std::size_t slash = from.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : from.substr(0, slash);
}

}  // namespace

Result<fs::path, ErrorText> plain_data_folder(const fs::path& typed) {
  const std::string& text = typed.native();
  if (text.empty()) return typed;
  std::string out;
  if (text.front() != '/') {
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) return ErrorText::of(fmt::format("Cannot resolve {} ({})", text, IoError::last().text()));
    out = cwd.get();
    if (out == "/") out.clear();  // the root is the empty text here, so that no "//" is ever made
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = parent_as_reached(out.empty() ? std::string("/") : out);
      if (out == "/") out.clear();
      continue;
    }
    out += '/';
    out += part;
  }
  return fs::path(out.empty() ? std::string("/") : out);
}

}  // namespace kd::manager
