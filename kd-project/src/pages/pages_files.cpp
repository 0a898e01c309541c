// The files of the built pages: bounded reads, strict parsing and the format header; the check's error type.
#include "bounded_read.hpp"
#include "io_kind_text.hpp"
#include "kd/json_parse.hpp"
#include "kd/project/built_pages.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace kd::project {

namespace {

// Gives the JSON files of the built pages a common way in and a common error. A caller first reads
// a file within its size limit and then has its header checked, before using any other member.
// Each failure becomes a PagesCheckError whose kind picks the sentence shown to the user and whose
// text fills in the detail.
constexpr std::string_view pages_format = "kelvando-pages";
constexpr std::int64_t pages_version = 1;

}  // namespace

// Carries no text, because user_message has a fixed sentence for this kind.
PagesCheckError PagesCheckError::not_built() {
  PagesCheckError e;
  e.kind_ = PagesCheckErrorKind::not_built;
  return e;
}

PagesCheckError PagesCheckError::out_of_date(std::string text) {
  PagesCheckError e;
  e.kind_ = PagesCheckErrorKind::out_of_date;
  e.text_ = std::move(text);
  return e;
}

PagesCheckError PagesCheckError::invalid(std::string text) {
  PagesCheckError e;
  e.kind_ = PagesCheckErrorKind::invalid;
  e.text_ = std::move(text);
  return e;
}

std::string PagesCheckError::user_message() const {
  switch (kind_) {
    case PagesCheckErrorKind::not_built: return "Project is not built (Build the project in Kelvando Studio)";
    case PagesCheckErrorKind::out_of_date:
      return fmt::format("Project pages are out of date ({}); build the project again in Kelvando Studio", text_);
    // Leaves the switch for the return below, so the function returns a message even for a kind
    // without a case.
    case PagesCheckErrorKind::invalid: break;
  }
  return fmt::format("Project pages are invalid ({}); build the project again in Kelvando Studio", text_);
}

// lstat does not follow links, so a link to a folder is not a real folder. Any lstat failure, not
// just a missing entry, gives false.
bool is_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<json::Value, PagesCheckError> read_pages_json_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::string_view label) {
  struct stat st {};
  // Every lstat failure is reported as missing, including one caused by access rights.
  if (::lstat(path.c_str(), &st) != 0) return PagesCheckError::invalid(fmt::format("{} is missing", label));
  if (!S_ISREG(st.st_mode)) return PagesCheckError::invalid(fmt::format("{} is not a regular file", label));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return PagesCheckError::invalid(fmt::format("{} is too large", label));
  }
  // The file can grow after the lstat, so the size is tested again on the bytes read. The one byte
  // beyond the limit tells a file of exactly 65'536 bytes, which is allowed for build.json, from a
  // longer one.
  auto bytes = read_regular_file_bounded(path, limit + 1);
  if (!bytes) {
    if (bytes.error().not_regular) return PagesCheckError::invalid(fmt::format("{} is not a regular file", label));
    return PagesCheckError::invalid(fmt::format("cannot read {} ({})", label, io_kind_text(bytes.error().code)));
  }
  if (bytes->size() > limit) return PagesCheckError::invalid(fmt::format("{} is too large", label));
  auto document = json::parse(*bytes);
  if (!document) return PagesCheckError::invalid(fmt::format("{} is not valid JSON", label));
  return std::move(*document);
}

Result<void, PagesCheckError> check_pages_file_format(const json::Value& document, std::string_view label) {
  const json::Value* format = document.find("format");
  if (!document.is_object() || format == nullptr || !format->is_string() || format->as_string() != pages_format) {
    return PagesCheckError::invalid(fmt::format("{}: unknown format", label));
  }
  const json::Value* version = document.find("version");
  std::optional<std::int64_t> v;
  // The parser may hold a whole number as either integer kind, so both are accepted. A version of
  // another kind leaves v empty.
  if (version != nullptr && version->kind() == json::Kind::integer) v = version->as_int();
  // The range test keeps the cast from wrapping. A greater number leaves v empty and ends as
  // unsupported, not as newer.
  if (version != nullptr && version->kind() == json::Kind::unsigned_integer &&
      version->as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    v = static_cast<std::int64_t>(version->as_uint());
  }
  if (v == pages_version) return {};
  // Version 2 asks for an update of the runtime, while 0, a negative or a missing version falls
  // through to the last error.
  if (v && *v > pages_version) {
    return PagesCheckError::invalid(
        fmt::format("{} was written by a newer Kelvando Studio; update Kelvando Runtime", label));
  }
  return PagesCheckError::invalid(fmt::format("{}: unsupported version", label));
}

}  // namespace kd::project
