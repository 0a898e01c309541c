// Opening the image in memory with sqlite3_deserialize, hardening the connection, and the one-value queries.
#include "connection.hpp"

#include "sqlite_setup.hpp"
#include "statement.hpp"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace kd::project {

namespace {

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;  // 0x8002, on ":memory:"
// temp_store: the sorts of the readers' ORDER BY stay in memory, so no decrypted row is ever written to a
// temporary file (and no time goes to writing and reading one back).
constexpr const char* hardening_pragmas =
    "PRAGMA trusted_schema = OFF; PRAGMA ignore_check_constraints = ON; PRAGMA cell_size_check = ON; "
    "PRAGMA query_only = ON; PRAGMA temp_store = MEMORY;";
constexpr int limit_length = 64 * 1024 * 1024;

// File-format write and read versions at offsets 18 and 19 of the database header: 2 is WAL mode.
constexpr std::size_t header_write_version = 18;
constexpr std::size_t header_read_version = 19;
constexpr unsigned char wal_mode = 2;
constexpr unsigned char rollback_journal_mode = 1;

// The decrypted image is wiped before its memory goes back: a memset that the compiler may not drop, which over
// a whole image takes half the time of a wipe one word at a time.
void wipe_image(unsigned char* data, std::size_t size) { explicit_bzero(data, size); }

// Prepares a statement that must not have parameters and steps to its first row.
Result<Statement, ProjectLoadError> first_row(sqlite3* db, const char* sql) {
  KD_TRY(Statement stmt, prepare_statement(db, sql));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_count(stmt.get()) < 1) return ProjectLoadError::damaged();
  return stmt;
}

Result<std::int64_t, ProjectLoadError> single_integer(sqlite3* db, const char* sql) {
  KD_TRY(Statement stmt, first_row(db, sql));
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) return ProjectLoadError::damaged();
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Lets the engine read the pages of the in-memory image where they are instead of copying each one into its
// page cache (and again whenever the small cache drops it); the content read is the same.
Result<void, ProjectLoadError> read_image_in_place(sqlite3* db, std::size_t image_size) {
  const std::string pragma = "PRAGMA main.mmap_size = " + std::to_string(image_size);
  if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return ProjectLoadError::damaged();
  return {};
}

// Opens ":memory:" in `*db` (closed by the caller, also on failure), hardens it, deserialises the image
// read-only, hardens it again and lets the engine read the pages in place.
Result<void, ProjectLoadError> open_over_image(sqlite3** db, std::uint8_t* data, std::size_t size) {
  prepare_database_engine();
  if (sqlite3_open_v2(":memory:", db, open_flags, nullptr) != SQLITE_OK) return ProjectLoadError::damaged();
  KD_CHECK(harden_project_connection(*db));
  // Read-only and without FREEONCLOSE: the image stays ours, so that it is wiped after the connection closes.
  const auto db_size = static_cast<sqlite3_int64>(size);
  if (sqlite3_deserialize(*db, "main", data, db_size, db_size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return ProjectLoadError::damaged();
  }
  KD_CHECK(harden_project_connection(*db));
  return read_image_in_place(*db, size);
}

}  // namespace

Result<void, ProjectLoadError> harden_project_connection(sqlite3* db) {
  if (sqlite3_exec(db, hardening_pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) return ProjectLoadError::damaged();
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit_length);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 0);
  return {};
}

std::optional<ProjectImage> ProjectImage::allocate(std::size_t size) {
  auto memory = ImageMemory::allocate(size);
  if (!memory) return std::nullopt;
  std::uint8_t* data = memory->get();
  return within(std::move(*memory), size, data, size);
}

ProjectImage ProjectImage::within(ImageMemory memory, std::size_t capacity, std::uint8_t* data, std::size_t size) {
  ProjectImage image;
  image.memory_ = std::move(memory);
  image.capacity_ = capacity;
  image.data_ = data;
  image.size_ = size;
  return image;
}

ProjectImage::ProjectImage(ProjectImage&& other) noexcept
    : memory_(std::move(other.memory_)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ProjectImage::~ProjectImage() {
  if (memory_) wipe_image(memory_.get(), capacity_);
}

Result<ProjectConnection, ProjectLoadError> ProjectConnection::open(std::span<const std::uint8_t> image) {
  auto copy = ProjectImage::allocate(image.size());
  if (!copy) return ProjectLoadError::damaged();
  if (!image.empty()) std::memcpy(copy->bytes().data(), image.data(), image.size());
  return open(std::move(*copy));
}

Result<ProjectConnection, ProjectLoadError> ProjectConnection::open(ProjectImage image) {
  ProjectConnection conn(std::move(image));
  std::uint8_t* data = conn.image_.data_;
  const std::size_t size = conn.image_.size_;
  // An image saved in WAL mode cannot be read from memory as it stands; the private image is marked as a
  // rollback-journal database, which is the same content for a reader.
  if (size > header_read_version) {
    for (std::size_t at : {header_write_version, header_read_version}) {
      if (data[at] == wal_mode) data[at] = rollback_journal_mode;
    }
  }
  KD_CHECK(open_over_image(&conn.db_, data, size));
  return conn;
}

ProjectConnection::ProjectConnection(ProjectConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), image_(std::move(other.image_)) {}

ProjectConnection::~ProjectConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<ImageConnection, ProjectLoadError> ImageConnection::open_beside(const ProjectConnection& owner) {
  ImageConnection conn;
  KD_CHECK(open_over_image(&conn.db_, owner.image_.data_, owner.image_.size_));
  return conn;
}

ImageConnection::ImageConnection(ImageConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

ImageConnection::~ImageConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::int64_t, ProjectLoadError> read_user_version(sqlite3* db) { return single_integer(db, "PRAGMA user_version"); }

Result<std::string, ProjectLoadError> run_quick_check(sqlite3* db) {
  KD_TRY(Statement stmt, first_row(db, "PRAGMA quick_check"));
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) return ProjectLoadError::damaged();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

Result<std::int64_t, ProjectLoadError> count_project_screens(sqlite3* db) {
  return single_integer(db, "SELECT COUNT(*) FROM screens");
}

}  // namespace kd::project
