// The built pages of a project folder (pages/build.json, pages/tags.json, pages/www/app.json), checked
// against the loaded project file.
#pragma once

#include "kd/json_value.hpp"
#include "kd/project/folder_open.hpp"
#include "kd/project/model/auth.hpp"
#include "kd/project/page_csp.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::project {

enum class PagesCheckErrorKind { not_built, out_of_date, invalid };

class PagesCheckError {
 public:
  PagesCheckError() = default;
  static PagesCheckError not_built();
  static PagesCheckError out_of_date(std::string text);
  static PagesCheckError invalid(std::string text);

  PagesCheckErrorKind kind() const { return kind_; }
  // What is wrong ("built for another project"); empty for not_built.
  const std::string& text() const { return text_; }
  // The whole user-facing message ("Project pages are out of date (...); build the project again in ...").
  std::string user_message() const;

 private:
  PagesCheckErrorKind kind_ = PagesCheckErrorKind::invalid;
  std::string text_;
};

struct PageTag {
  std::uint32_t id = 0;  // its position in tags.json
  std::string name;
  std::string dataType;
  bool writable = false;
  bool system = false;
  bool internal = false;
  bool enabled = false;
};

struct PageScreen {
  std::string id;  // "scr_" and a ULID
  std::string file;
  std::string name;
  std::optional<std::string> permissionId;
  bool start = false;
};

struct PageReport {
  std::string id;  // "rp_" and a ULID
  std::string file;
  std::string name;
  std::optional<std::string> permissionId;
};

struct BuiltPages {
  std::filesystem::path wwwFolder;  // canonical
  std::string builderVersion;
  std::string builtAt;
  std::vector<PageTag> tags;
  std::vector<PageScreen> screens;
  std::vector<PageReport> reports;
  PageFeatures pageFeatures;
  std::uint64_t ignoredCspEntries = 0;
  std::string contentSecurityPolicy;
  json::Value app;  // the whole app.json
};

// Proves that the pages exist, are well formed and were built from this very project file.
Result<BuiltPages, PagesCheckError> check_built_pages(const LoadedProject& loaded);

// Reads and parses one pages file; `label` ("build.json") names it in messages.
Result<json::Value, PagesCheckError> read_pages_json_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::string_view label);
// `format` "kelvando-pages" and `version` 1.
Result<void, PagesCheckError> check_pages_file_format(const json::Value& document, std::string_view label);
// The screens and reports of app.json.
Result<std::vector<PageScreen>, PagesCheckError> read_app_screens(const std::vector<Permission>& permissions,
                                                                  const json::Value& app);
Result<std::vector<PageReport>, PagesCheckError> read_app_reports(const std::vector<Permission>& permissions,
                                                                  const json::Value& app);
// An existing folder that is not itself a symbolic link.
bool is_real_folder(const std::filesystem::path& path);

}  // namespace kd::project
