// Reading and writing projects.json.
#include "base/projects_file.hpp"

#include "kd/atomic_file.hpp"
#include "kd/json_read.hpp"
#include "kd/json_write.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <set>

namespace kd::manager {

namespace fs = std::filesystem;
using json::Fields;
using json::JsonError;
using json::Value;

namespace {

// Converts projects.json to a list of Registered and back. Reading goes from read_projects_file,
// which limits the size, through parse_projects_text, which parses the JSON, maps it with
// read_shape and read_registered and then checks the rules across projects. Writing builds the
// whole text first and then replaces the file. The key names appear on both sides, so a key added
// to projects_file_text must be added to read_registered too.
Result<RunFrom, JsonError> read_run_from(const Value& v) {
  return json::read_enum<RunFrom>(v, {{"folder", RunFrom::folder}, {"lastGood", RunFrom::last_good}});
}

Result<Registered, JsonError> read_registered(const Value& v) {
  KD_TRY(auto f, Fields::open(v, "struct Registered",
                              {"uuid", "folder", "autoStart", "runFrom", "backup", "publish", "publishRoot"}));
  Registered r;
  KD_TRY(r.uuid, f.required<std::string>("uuid"));
  KD_TRY(r.folder, f.required<std::string>("folder"));
  KD_TRY(r.auto_start, f.required<bool>("autoStart"));
  // Without the key, run_from keeps its default, the project folder. A null is passed on to
  // read_run_from, not skipped as it is for backup.
  if (const Value* rf = f.find("runFrom")) {
    KD_TRY(r.run_from, read_run_from(*rf));
  }
  if (const Value* b = f.find("backup"); b && !b->is_null()) {
    KD_TRY(auto schedule, read_stored_schedule(*b));
    r.backup = std::move(schedule);
  }
  KD_TRY(r.publish, f.optional<bool>("publish", false));
  KD_TRY(r.publish_root, f.optional<std::string>("publishRoot"));
  return r;
}

// The top level of the file as read, before parse_projects_text has judged the version, the count
// or the ids.
struct FileShape {
  std::uint32_t version = 0;
  std::vector<Registered> projects;
};

Result<FileShape, JsonError> read_shape(const Value& v) {
  KD_TRY(auto f, Fields::open(v, "struct FileShape", {"version", "projects"}));
  FileShape shape;
  KD_TRY(shape.version, f.required<std::uint32_t>("version"));
  // Yields a pointer into v rather than a copy of the array, so v must outlive the loop below. The
  // array test has to come before as_array.
  KD_TRY(const Value* list, f.required_with("projects", [](const Value& p) -> Result<const Value*, JsonError> {
    if (!p.is_array()) return json::invalid_type(p, "a sequence");
    return &p;
  }));
  for (const auto& item : list->as_array()) {
    KD_TRY(auto r, read_registered(item));
    shape.projects.push_back(std::move(r));
  }
  return shape;
}

// An absolute local path: "/" first, and not a "//" network-style start.
bool is_absolute_folder(std::string_view folder) {
  // "/srv/app" passes; "", "srv/app" and "//host/app" do not. Components such as ".." are not
  // looked at.
  return !folder.empty() && folder[0] == '/' && !(folder.size() > 1 && folder[1] == '/');
}

}  // namespace

bool is_valid_registered_id(std::string_view uuid) {
  if (uuid.size() < 5 || uuid.size() > 63 || uuid.substr(0, 4) != "KDP_") return false;
  // Spelled-out ranges keep the test to ASCII whatever the locale.
  for (char c : uuid.substr(4)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<Registered>, ErrorText> parse_projects_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return ErrorText::of(parsed.error().text());
  auto shape = read_shape(*parsed);
  if (!shape) return ErrorText::of(shape.error().text());

  // Looked at only after the whole shape was read, so an error in a key or type is reported ahead
  // of an unsupported version.
  if (shape->version != 1) return ErrorText::of(fmt::format("unsupported version {}", shape->version));
  if (shape->projects.size() > projects_file_max_projects) return ErrorText::of("too many projects");

  std::set<std::string> seen;
  for (const auto& p : shape->projects) {
    // insert gives false for an id already seen. Case counts, so KDP_a and KDP_A are two projects.
    if (!is_valid_registered_id(p.uuid) || !seen.insert(p.uuid).second)
      return ErrorText::of(fmt::format("bad or duplicate project id \"{}\"", p.uuid));
    if (!is_absolute_folder(p.folder)) return ErrorText::of("project folder must be an absolute path");
  }
  return std::move(shape->projects);
}

Result<std::vector<Registered>, FileError> read_projects_file(const fs::path& data_dir) {
  const fs::path path = data_dir / projects_file_name;
  const std::string shown = path.string();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Taken right after stat, before another call can change errno.
    IoError e = IoError::last();
    // A missing data folder gives ENOENT as well, so a first start begins with an empty list.
    if (e.os_code() == ENOENT) return std::vector<Registered>{};
    return FileError::read(shown, e);
  }
  // Refuses a large file before loading it; exactly 1048576 bytes still passes.
  if (static_cast<std::uint64_t>(st.st_size) > projects_file_max_bytes)
    return FileError::invalid(shown, "file is too large");
  KD_TRY(std::string text, map_error(read_whole_file(path), [&](const IoError& e) { return FileError::read(shown, e); }));
  // Checked again because the file can grow between stat and the read.
  if (text.size() > projects_file_max_bytes) return FileError::invalid(shown, "file is too large");

  return map_error(parse_projects_text(text), [&](const ErrorText& e) { return FileError::invalid(shown, e.text()); });
}

// Optional settings are left out when unset, and read_registered restores the same defaults, so a
// list survives the round trip. Ids, folders and the count are not checked here; the caller must
// pass a list that parse_projects_text accepts.
Result<std::string, ErrorText> projects_file_text(const std::vector<Registered>& projects) {
  json::Ordered root = json::Ordered::object();
  root["version"] = 1;
  json::Ordered list = json::Ordered::array();
  for (const auto& p : projects) {
    json::Ordered o = json::Ordered::object();
    o["uuid"] = p.uuid;
    o["folder"] = p.folder;
    o["autoStart"] = p.auto_start;
    o["runFrom"] = p.run_from == RunFrom::folder ? "folder" : "lastGood";
    if (p.backup) o["backup"] = stored_schedule_json(*p.backup);
    if (p.publish) o["publish"] = true;
    if (p.publish_root) o["publishRoot"] = *p.publish_root;
    list.push_back(std::move(o));
  }
  root["projects"] = std::move(list);
  return json::to_pretty_text(root);
}

Result<void, FileError> write_projects_file(const fs::path& data_dir, const std::vector<Registered>& projects) {
  const fs::path path = data_dir / projects_file_name;
  const std::string shown = path.string();
  std::error_code ec;
  // An existing folder is not an error for this call.
  fs::create_directories(data_dir, ec);
  if (ec) return FileError::write(shown, IoError::from_errno(ec.value()));
  // The text is complete before the file is touched, so a refused text leaves the stored file as
  // it was.
  KD_TRY(std::string text, map_error(projects_file_text(projects), [&](const ErrorText& e) {
    return FileError::write(shown, e.text());
  }));
  // Mode 0640: the owner reads and writes, the group reads, others have no access.
  auto written = write_owned_file_atomically(path, text, 0640);
  if (!written) return FileError::write(shown, written.error());
  return {};
}

}  // namespace kd::manager
