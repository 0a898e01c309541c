// The publish body, the apply and rollback bodies, the upload path and the time text.
#include "publish/staging/publish_contract.hpp"

#include "kd/hex.hpp"
#include "kd/text.hpp"
#include "kd/unicode.hpp"
#include "publish/base/label_text.hpp"
#include "publish/staging/manifest_paths.hpp"
#include "versions/folder_build.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <unordered_set>

namespace kd::manager {

namespace {

// Turns request bodies that are already parsed into checked values, and holds the small text
// helpers for upload paths, project file names and times. A publish body first passes checks on
// its own members, where one failure rejects it without detail; then each manifest element is
// checked in list order against the entries accepted before it, and problems are collected rather
// than stopping at the first. Totals and required files are judged after the last element. The
// apply and rollback bodies share the same member-name and number checks.
bool member_names_within(const json::Value& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& m : object.as_object()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || m.key == a;
    if (!known) return false;
  }
  return true;
}

// A missing member arrives as a null pointer and fails. Upper-case digits fail as well: the folder
// scan compares hashes as plain text, so each needs one spelling.
bool is_sha256_text(const json::Value* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->as_string();
  return s.size() == 64 && is_lower_hex(s);
}

// The accepted entries so far, as the duplicate, clash and project-file checks see them.
struct AcceptedSet {
  std::unordered_set<std::string> files;    // lower-cased paths
  std::unordered_set<std::string> folders;  // lower-cased folders of those paths
  bool has_project_file = false;
  bool has_build_record = false;
  std::uint64_t total = 0;
};

// The checks of one manifest element: the problem's code, or an accepted entry.
std::variant<ManifestEntry, ManifestProblem> check_entry(const json::Value& element, std::int64_t index,
                                                         AcceptedSet& accepted) {
  auto problem = [&](std::string_view code, std::optional<std::string> path) {
    return ManifestProblem{index, std::move(path), code};
  };
  const json::Value* path_value = element.is_object() ? element.find("path") : nullptr;
  // Without a path text there is nothing to show, so this problem carries the index alone; later
  // failures also carry the path, cut to 240 units.
  if (!path_value || !path_value->is_string()) return problem("entry_invalid", std::nullopt);
  const std::string& path = path_value->as_string();
  std::string shown = cut_to_utf16_units(path, manifest_path_max_units);
  auto fail = [&](std::string_view code) { return problem(code, shown); };

  const auto& members = element.as_object();
  // Three members, with path, size and sha256 all found, leave no room for a fourth name. An
  // unknown member that the body reader kept as null raises the count to 4 and fails here.
  if (members.size() != 3 || !element.find("size") || !element.find("sha256")) return fail("entry_invalid");
  if (auto code = manifest_path_problem(path)) {
    ManifestProblem found = fail(*code);
    found.message = manifest_problem_message(*code, path);
    return found;
  }

  auto size = read_json_whole_number(*element.find("size"));
  if (!size) return fail("size_invalid");
  if (*size > manifest_max_file_bytes) return fail("size_too_large");
  const bool project_file = is_project_file_name(path);
  // Applies the tighter project file limit after the general one, so a size beyond both is
  // reported as size_too_large.
  if (project_file && *size > project_file_size_limit) return fail("kdp_too_large");
  if (!is_sha256_text(element.find("sha256"))) return fail("sha256_invalid");

  std::string lowered = unicode::to_lower(path);
  // Paths are compared in lower case: images/A.png after images/a.png is a duplicate, as the two
  // would meet on a file system that ignores case.
  if (accepted.files.count(lowered)) return fail("duplicate_path");
  // Catches a file whose path is already a folder of an accepted entry: images/a after
  // images/a/b.png.
  if (accepted.folders.count(lowered)) return fail("path_conflict");
  std::vector<std::string> folders;
  // Collects each parent folder of the path: pages/x/y.html gives pages and pages/x. The loop
  // after it catches the reverse clash, images/a/b.png after the file images/a.
  for (std::size_t slash = lowered.find('/'); slash != std::string::npos; slash = lowered.find('/', slash + 1))
    folders.push_back(lowered.substr(0, slash));
  for (const std::string& folder : folders)
    if (accepted.files.count(folder)) return fail("path_conflict");
  if (project_file && accepted.has_project_file) return fail("kdp_multiple");

  accepted.files.insert(std::move(lowered));
  for (std::string& folder : folders) accepted.folders.insert(std::move(folder));
  accepted.has_project_file = accepted.has_project_file || project_file;
  accepted.has_build_record = accepted.has_build_record || path == build_record_path;
  // Cannot overflow: at most 50000 entries of at most 2 GiB each stay far below the 64-bit range.
  accepted.total += *size;
  return ManifestEntry{path, *size, element.find("sha256")->as_string()};
}

}  // namespace

std::optional<std::uint64_t> read_json_whole_number(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::unsigned_integer:
      if (v.as_uint() > max_json_integer) return std::nullopt;
      return v.as_uint();
    case json::Kind::integer:
      if (v.as_int() < 0 || static_cast<std::uint64_t>(v.as_int()) > max_json_integer) return std::nullopt;
      return static_cast<std::uint64_t>(v.as_int());
    case json::Kind::floating: {
      double d = v.as_double();
      // The fraction test accepts 5.0 and 1e3 but refuses 5.5. The upper bound 2^53 - 1 is exact
      // as a double, so the comparison does not round, and the finite check keeps the conversion
      // below defined.
      if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > static_cast<double>(max_json_integer))
        return std::nullopt;
      return static_cast<std::uint64_t>(d);
    }
    default: return std::nullopt;
  }
}

ManifestOutcome validate_manifest(const json::Value& body) {
  if (!body.is_object() || !member_names_within(body, {"baseSeq", "force", "manifest", "note"})) return InvalidBody{};
  const json::Value* base_seq = body.find("baseSeq");
  const json::Value* force = body.find("force");
  const json::Value* manifest = body.find("manifest");
  // Here force must be present, unlike in the rollback body, where a missing one means false.
  if (!base_seq || !force || !manifest) return InvalidBody{};
  PublishRequest request;
  auto seq = read_json_whole_number(*base_seq);
  if (!seq || force->kind() != json::Kind::boolean) return InvalidBody{};
  request.base_seq = *seq;
  request.force = force->as_bool();
  if (const json::Value* note = body.find("note")) {
    // The note may be left out, but a note given as null is not a string and makes the body
    // invalid.
    if (!note->is_string() || !is_valid_label_text(note->as_string(), publish_note_max_chars)) return InvalidBody{};
    request.note = note->as_string();
  }

  std::vector<ManifestProblem> problems;
  // From here on failures are listed problems instead of an invalid body. Index -1 marks a problem
  // of the whole list rather than of one element.
  if (!manifest->is_array()) return std::vector<ManifestProblem>{{-1, std::nullopt, "manifest_not_array"}};
  const auto& elements = manifest->as_array();
  if (elements.size() > manifest_max_entries) return std::vector<ManifestProblem>{{-1, std::nullopt, "too_many_files"}};

  AcceptedSet accepted;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto checked = check_entry(elements[i], static_cast<std::int64_t>(i), accepted);
    if (auto* entry = std::get_if<ManifestEntry>(&checked))
      request.manifest.push_back(std::move(*entry));
    else
      problems.push_back(std::move(std::get<ManifestProblem>(checked)));
  }
  // The whole-list problems follow those of the elements. A project file that was refused above
  // also counts as missing, so both problems can appear together.
  if (!accepted.has_project_file) problems.push_back({-1, std::nullopt, "kdp_missing"});
  if (!accepted.has_build_record) problems.push_back({-1, std::nullopt, "build_missing"});
  if (accepted.total > manifest_max_total_bytes) problems.push_back({-1, std::nullopt, "total_too_large"});
  if (!problems.empty()) {
    // The cut keeps the first 100, so with 100 or more element problems the whole-list ones added
    // last fall away.
    if (problems.size() > manifest_max_problems) problems.resize(manifest_max_problems);
    return problems;
  }
  return request;
}

nlohmann::json manifest_errors_json(const std::vector<ManifestProblem>& problems) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : problems) {
    out.push_back({{"code", std::string(p.code)},
                   {"index", p.index},
                   {"path", p.path ? nlohmann::json(*p.path) : nlohmann::json(nullptr)}});
    // The member is left out rather than sent empty, so its presence means there is something to
    // tell.
    if (!p.message.empty()) out.back()["message"] = std::string(p.message);
  }
  return out;
}

std::optional<std::optional<bool>> read_force_flag(const json::Value& body) {
  if (!body.is_object() || !member_names_within(body, {"force"})) return std::nullopt;
  const json::Value* force = body.find("force");
  // The inner type is spelled out because a bare nullopt would make the outer optional empty and
  // turn an absent flag into an invalid body.
  if (!force) return std::optional<bool>{};
  if (force->kind() != json::Kind::boolean) return std::nullopt;
  return std::optional<bool>(force->as_bool());
}

std::optional<BaseSeqForce> parse_base_seq_force(const json::Value& body) {
  if (!body.is_object() || !member_names_within(body, {"baseSeq", "force"})) return std::nullopt;
  const json::Value* base_seq = body.find("baseSeq");
  if (!base_seq) return std::nullopt;
  auto seq = read_json_whole_number(*base_seq);
  if (!seq) return std::nullopt;
  BaseSeqForce out{*seq, false};
  if (const json::Value* force = body.find("force")) {
    if (force->kind() != json::Kind::boolean) return std::nullopt;
    out.force = force->as_bool();
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes at i = 0 with size 3, while "%4" has size
    // 2 and fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits, so decoded bytes are not decoded again: "%2541" gives "%41", not "A".
    i += 2;
  }
  // Checked on the whole result because one character may span several escapes, as in "%C3%A9",
  // whose single bytes are not valid alone.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool has_project_file_extension(std::string_view text) {
  auto units = unicode::utf16_length(text);
  // Five units ask for at least one character before the extension: ".kdp" alone has 4 and fails,
  // "a.kdp" passes. Text whose length cannot be told fails too.
  if (!units || *units < 5 || text.size() < 4) return false;
  return ascii_case_equal(text.substr(text.size() - 4), ".kdp");
}

bool is_project_file_name(std::string_view text) {
  return text.find('/') == std::string_view::npos && has_project_file_extension(text);
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Written out by hand so that the locale plays no part; bytes of non-ASCII characters lie
  // outside A to Z and must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_named_project_file(std::string_view path, std::string_view folder_name) {
  // For a folder named Shop, both "Shop.kdp" and "shop.KDP" match.
  return ascii_case_equal(path, std::string(folder_name) + ".kdp");
}

std::string format_ms_rfc3339(std::int64_t ms) {
  using namespace std::chrono;
  constexpr std::int64_t first_ms = -62167219200000;  // 0000-01-01T00:00:00.000Z
  constexpr std::int64_t last_ms = 253402300799999;   // 9999-12-31T23:59:59.999Z
  // The range check comes before the arithmetic, which keeps the negation below from overflowing
  // and the year at four digits.
  if (ms < first_ms || ms > last_ms) return "1970-01-01T00:00:00.000Z";
  // Rounds down for negative times too, so that the milliseconds stay between 0 and 999: -1 gives
  // second -1 and 999 ms, which prints as 1969-12-31T23:59:59.999Z. Plain division would give
  // second 0 and -1 ms.
  std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::int64_t millis = ms - seconds * 1000;
  sys_seconds at{std::chrono::seconds(seconds)};
  // Rounding down to the day keeps the time of day from being negative before 1970.
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count(), millis);
}

}  // namespace kd::manager
