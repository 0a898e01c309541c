// The project folder part: the walk, the name rules and the file entries.
#include "kd/backup/folder_part.hpp"

#include "kd/unicode.hpp"
#include "kd/text.hpp"
#include "kd/win/beneath.hpp"
#include "kd/win/links.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kd::backup {

namespace {

namespace unicode = kd::unicode;

// write_folder_part allocates one buffer of this size and reuses it for every file. As the stop
// flag is looked at after each piece written, it is also the most data that goes out between two
// checks.
constexpr std::size_t file_read_size = 262'144;
constexpr std::size_t message_name_characters = 120;
// A SHA-256 digest has 32 bytes and takes two hex digits for each.
constexpr std::size_t sha256_hex_digits = 64;

BackupError cannot_read(const std::string& path, const IoError& e) {
  return BackupError::io(fmt::format("Cannot read \"{}\" ({})", path, e.text()));
}

// Characters no name may hold and that a message leaves out.
bool is_invisible(std::int32_t c) {
  // Beside the control characters these are the soft hyphen (0xAD), zero-width and text direction
  // marks and the byte order mark (0xFEFF). A negative value also passes the first test, so a
  // caller that treats undecodable input differently must look for it first, as name_for_message
  // does.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// These are the printable characters that Windows refuses in file names.
bool is_forbidden_punctuation(std::int32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

// Undecodable input shows up as a negative element, which the callers test for. The loop ends
// because next_code_point moves `at` forward.
std::vector<std::int32_t> code_points(std::string_view text) {
  std::vector<std::int32_t> out;
  for (std::size_t at = 0; at < text.size();) out.push_back(unicode::next_code_point(text, at));
  return out;
}

// The cast keeps one byte only, so callers pass ASCII or a single byte of a longer sequence, never
// a larger code point.
char ascii_upper(std::int32_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c); }

// Windows reserves device names whatever extension follows, so only the part before the first dot
// counts, without white space at its end: "nul.txt" and "com1 .log" are both reserved.
bool is_reserved_windows_device(std::string_view component) {
  std::vector<std::int32_t> base = code_points(component.substr(0, component.find('.')));
  while (!base.empty() && unicode::is_white_space(base.back())) base.pop_back();
  // A name that starts with a dot, such as ".cache", has no base and cannot be a device.
  if (base.empty()) return false;
  std::string upper;
  for (std::int32_t c : base) {
    // A character beyond ASCII rules out the plain device names, but not the numbered ones below,
    // which may end in a superscript digit.
    if (c < 0 || c > 0x7F) {
      upper.clear();
      break;
    }
    upper.push_back(ascii_upper(c));
  }
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  // Exactly one character follows the stem, so "COM1" is reserved and "COM10" is not.
  if (base.size() != 4) return false;
  std::string stem;
  for (int i = 0; i < 3; ++i) stem.push_back(base[i] >= 0 && base[i] <= 0x7F ? ascii_upper(base[i]) : '?');
  const std::int32_t d = base[3];
  // 0xB9, 0xB2 and 0xB3 are the superscripts one, two and three, which Windows takes as port
  // digits too.
  return (stem == "COM" || stem == "LPT") && ((d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3);
}

// Bytes outside ASCII must match exactly, so names that differ only in the case of an accented
// letter are different here.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(static_cast<unsigned char>(x)) == ascii_upper(static_cast<unsigned char>(y));
         });
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: the two bytes C3 A9 of an
  // e with acute count as one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// One folder's items, listed, sorted by their bytes and looked at while the folder is open.
enum class ItemType { link, folder, other };
struct Item {
  std::string name;
  ItemType type;
};
// One level of the walk: `relative` is the path its items are appended to, and `next` is the index
// of the item to visit next.
struct Frame {
  std::string relative;
  std::vector<Item> items;
  std::size_t next = 0;
};

// Opens the folder beneath `root` and looks at every item through that one descriptor, so the
// listing and the types belong to the same folder. `full` serves only the messages.
Result<Frame, BackupError> list_folder(int root, const std::string& folder, const std::string& relative) {
  const std::string full = folder + "/" + relative;
  auto dir = win::open_folder_below(root, relative);
  if (!dir) return cannot_read(full, dir.error());
  struct stat own {};
  if (::fstat(dir->get(), &own) != 0) return cannot_read(full, IoError::last());
  auto names = win::list_open_folder(dir->get());
  if (!names) return cannot_read(full, names.error());
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return BackupError::project(fmt::format("A file name in \"{}\" is not valid Unicode", full));
  }
  // Sorting makes the order of the archive's entries independent of the order in which the file
  // system lists them.
  std::sort(names->begin(), names->end());
  Frame frame{relative, {}, 0};
  frame.items.reserve(names->size());
  for (std::string& name : *names) {
    struct stat st {};
    // Without following links, a link is seen as itself and not as its target. An item that
    // vanished after the listing fails the whole walk here.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return cannot_read(full + "/" + name, IoError::last());
    }
    // A folder of another file system is a mount point, left out as a link is.
    ItemType type = S_ISLNK(st.st_mode)                          ? ItemType::link
                    : S_ISDIR(st.st_mode) && st.st_dev != own.st_dev ? ItemType::link
                    : S_ISDIR(st.st_mode)                        ? ItemType::folder
                                                                 : ItemType::other;
    frame.items.push_back(Item{std::move(name), type});
  }
  return frame;
}

// Goes depth first with its own stack instead of recursion. A subfolder's content comes before the
// parent's next item: "a/x" is added before "b". Empty folders leave no trace in `out`.
Result<void, BackupError> walk_backup_folder(int root, const std::string& folder, const std::string& prefix,
                                             std::string_view project_name, ProjectFiles& out) {
  std::vector<Frame> stack;
  KD_TRY(Frame first, list_folder(root, folder, prefix));
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before a subfolder is pushed, so the parent resumes with the following
    // item once that frame is popped.
    const Item& item = top.items[top.next++];
    std::string relative = top.relative + "/" + item.name;
    switch (item.type) {
      case ItemType::link: out.skipped.push_back(std::move(relative)); break;
      case ItemType::folder: {
        KD_TRY(Frame sub, list_folder(root, folder, relative));
        stack.push_back(std::move(sub));  // `top` is not used after this
        break;
      }
      case ItemType::other: {
        std::string full = folder + "/" + relative;
        if (auto reason = check_backup_file_path(relative, project_name)) {
          return BackupError::project(fmt::format("Cannot back up \"{}\": {}", full, *reason));
        }
        // The project file is already in the list when the walk starts, so it counts towards the
        // limit.
        if (out.files.size() >= max_backup_files) {
          return BackupError::project(fmt::format("The project folder has more than {} files", max_backup_files));
        }
        out.files.push_back(BackupFileItem{std::move(relative), std::move(full)});
        break;
      }
    }
  }
  return {};
}

// The entry starts without a size, and whatever read returns until the end of the file is stored.
// An empty file gives an entry with no data. On an error or a stop the entry stays unfinished, and
// perform_backup removes the partial archive.
Result<void, BackupError> write_file_entry(BackupWriter& writer, int fd, const BackupFileItem& item,
                                           std::vector<std::uint8_t>& buffer, const std::atomic<bool>& stop) {
  KD_CHECK(writer.begin_entry({"folder/" + item.relative, EntryKind::file, BackupPart::folder, EntryDb::none, {}, {}}));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return cannot_read(item.full, IoError::last());
    }
    if (n == 0) break;
    KD_CHECK(writer.write_entry_data(std::span(buffer.data(), static_cast<std::size_t>(n))));
    if (stop.load()) return BackupError::cancelled();
  }
  return writer.end_entry(std::nullopt);
}

}  // namespace

bool is_allowed_backup_name(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  const std::vector<std::int32_t> chars = code_points(component);
  // The limit counts code points, not bytes.
  if (chars.size() > max_backup_name_characters) return false;
  for (std::int32_t c : chars) {
    if (c < 0 || is_invisible(c) || is_forbidden_punctuation(c)) return false;
  }
  // Windows drops dots and spaces at the end of a name, so "a." and "a" would become the same file
  // there.
  if (chars.back() == ' ' || chars.back() == '.') return false;
  return !is_reserved_windows_device(component);
}

std::string name_for_message(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  bool cut = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const std::int32_t c = unicode::next_code_point(text, at);
    if (c >= 0 && is_invisible(c)) continue;
    // Tested only when another visible character is waiting, so a name of exactly 120 stays whole
    // and one of 121 becomes 120 and an ellipsis.
    if (count == message_name_characters) {
      cut = true;
      break;
    }
    // Undecodable bytes are shown as U+FFFD, the replacement character, which keeps the message
    // valid UTF-8.
    kept.append(c < 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(start, at - start));
    ++count;
  }
  if (cut) kept += "\u2026";
  return kept;
}

// Returns nothing when the path may be backed up, otherwise the reason for the message. For a
// project "Plant", "plant.KDP" passes at the top level, while any other file must lie in one of
// the known folders.
std::optional<std::string> check_backup_file_path(std::string_view relative, std::string_view project_name) {
  if (relative.empty() || character_count(relative) > max_backup_path_characters) return "path is empty or too long";
  std::vector<std::string_view> components;
  for (std::size_t at = 0;;) {
    const std::size_t end = relative.find('/', at);
    // Doubled, leading or trailing slashes give an empty component, which is_allowed_backup_name
    // then refuses.
    components.push_back(relative.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (std::string_view c : components) {
    if (!is_allowed_backup_name(c)) return fmt::format("\"{}\" is not an allowed name", name_for_message(c));
  }
  if (components.size() == 1) {
    if (equals_ignoring_ascii_case(components[0], std::string(project_name) + ".kdp")) return std::nullopt;
  } else {
    for (std::string_view known : known_project_folders) {
      if (equals_ignoring_ascii_case(components[0], known)) return std::nullopt;
    }
  }
  return "it is outside the project's known files and folders";
}

Result<ProjectFiles, BackupError> collect_project_files(int root, const std::string& folder,
                                                        std::string_view project_name) {
  ProjectFiles out;
  const std::string project_file = std::string(project_name) + ".kdp";
  const std::string project_path = folder + "/" + project_file;
  struct stat st {};
  if (::fstatat(root, project_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return cannot_read(project_path, IoError::last());
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return BackupError::project(fmt::format("\"{}\" is not a regular file", project_path));
  }
  // The project file must stay first: write_folder_part recognises it by index 0.
  out.files.push_back(BackupFileItem{project_file, project_path});
  struct stat own {};
  if (::fstat(root, &own) != 0) return cannot_read(folder, IoError::last());
  for (std::string_view known : known_project_folders) {
    const std::string name(known);
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      IoError e = IoError::last();
      // A project need not have every known folder.
      if (e.is_not_found()) continue;
      return cannot_read(folder + "/" + name, e);
    }
    if (S_ISDIR(st.st_mode) && st.st_dev == own.st_dev) {
      KD_CHECK(walk_backup_folder(root, folder, name, project_name, out));
    } else {
      out.skipped.push_back(name);  // a link, a mount point, or a file bearing the folder's name
    }
  }
  return out;
}

// Gives a lower bound. For a project "P" with only its project file, the frame takes 45 + 64 and
// the entry 30 + 1 + 64 + 14 for the quoted "folder/P.kdp", together 218 bytes.
std::size_t trailer_size_floor(const ProjectFiles& files) {
  // {"entries":[E,E,...],"skipped":[S,S,...],"streamSha256":"<64>"}, each E {"name":N,"bytes":D,"sha256":"<64>"}
  constexpr std::string_view frame = R"({"entries":[],"skipped":[],"streamSha256":""})";
  constexpr std::string_view entry = R"({"name":,"bytes":,"sha256":""})";
  constexpr std::size_t least_count_digits = 1;  // a count written as "0" is the shortest
  // The writer's encoder gives the length; a name it cannot encode fails the writer anyway.
  auto string_length = [](std::string_view text) { return json_string_length(text).value_or(text.size() + 2); };
  // The case of zero items keeps the unsigned subtraction from wrapping round.
  auto separators = [](std::size_t items) { return items == 0 ? 0 : items - 1; };
  std::size_t size = frame.size() + sha256_hex_digits;
  for (const BackupFileItem& f : files.files) {
    size += entry.size() + least_count_digits + sha256_hex_digits + string_length("folder/" + f.relative);
  }
  for (const std::string& s : files.skipped) size += string_length(s);
  return size + separators(files.files.size()) + separators(files.skipped.size());
}

Result<std::vector<std::string>, BackupError> write_folder_part(BackupWriter& writer,
                                                                const project::LoadedProject& project,
                                                                const std::atomic<bool>& stop) {
  const std::string given = project.folder.string();
  // Everything later is reached from this descriptor, so renaming the project folder during the
  // backup does not lead the walk elsewhere.
  UniqueFd root(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return cannot_read(given, IoError::last());
  auto final = win::final_path_of_handle(root.get());
  if (!final) return cannot_read(given, final.error());

  KD_TRY(ProjectFiles files, collect_project_files(root.get(), final->path, project.name));
  // A trailer that cannot hold this list fails now instead of after every file was written; one that may
  // still fit is left to the writer, whose check at the end counts the real sizes.
  if (trailer_size_floor(files) > max_record_payload) return BackupError::format("A backup record is too large");

  std::vector<std::uint8_t> buffer(file_read_size);
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    const BackupFileItem& item = files.files[i];
    // write_file_entry checks the flag only after writing data, so a run of empty files would
    // otherwise never notice a stop.
    if (stop.load()) return BackupError::cancelled();
    auto opened = win::open_regular_file_below(root.get(), item.relative);
    if (!opened) return cannot_read(item.full, opened.error());
    if (!opened->opened()) {
      // A backup is useless without its project file, so here the extra name is an error, while
      // any other such file is only listed as skipped.
      if (i == 0) return BackupError::project(fmt::format("\"{}\" has other names (hard link)", item.full));
      files.skipped.push_back(item.relative);
      continue;
    }
    KD_CHECK(write_file_entry(writer, opened->file.get(), item, buffer, stop));
  }
  return std::move(files.skipped);
}

}  // namespace kd::backup
