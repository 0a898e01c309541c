// The private, read-only, in-memory connection of one load and its single-statement operations.
#pragma once

#include "image_memory.hpp"
#include "kd/project/load_error.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct sqlite3;

namespace kd::project {

// A database image in memory of its own, which a connection can read without a copy; the memory it was given
// (`capacity` bytes) is wiped and freed when dropped.
class ProjectImage {
 public:
  // Nothing when the memory cannot be had. A size of 0 still gives a (1-byte) buffer.
  static std::optional<ProjectImage> allocate(std::size_t size);
  // The image that lies in the first `capacity` bytes of `memory` at `data`, `size` bytes: a container
  // decrypted where it was read. `data` must be 8-byte aligned, as memory from malloc is.
  static ProjectImage within(ImageMemory memory, std::size_t capacity, std::uint8_t* data, std::size_t size);

  ProjectImage(ProjectImage&& other) noexcept;
  ProjectImage& operator=(ProjectImage&&) = delete;
  ~ProjectImage();

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class ProjectConnection;
  friend class ImageConnection;
  ProjectImage() = default;
  ImageMemory memory_;
  std::size_t capacity_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Owns the connection and the image it reads; closing the connection comes first, then the image is wiped
// and freed.
class ProjectConnection {
 public:
  // Opens ":memory:", hardens it, deserialises a copy of the image read-only and hardens it again.
  static Result<ProjectConnection, ProjectLoadError> open(std::span<const std::uint8_t> image);
  // The same with an image that is already private to the load: it is read in place.
  static Result<ProjectConnection, ProjectLoadError> open(ProjectImage image);

  ProjectConnection(ProjectConnection&& other) noexcept;
  ProjectConnection& operator=(ProjectConnection&&) = delete;
  ~ProjectConnection();

  sqlite3* db() const { return db_; }
  std::size_t image_size() const { return image_.size(); }

 private:
  friend class ImageConnection;
  explicit ProjectConnection(ProjectImage image) : image_(std::move(image)) {}
  sqlite3* db_ = nullptr;
  ProjectImage image_;  // dropped after the destructor has closed the connection
};

// One more connection over the image of an open ProjectConnection, set up as that one is (read-only, hardened,
// pages read in place), for work on another thread beside it. It must be dropped before the ProjectConnection.
class ImageConnection {
 public:
  static Result<ImageConnection, ProjectLoadError> open_beside(const ProjectConnection& owner);

  ImageConnection(ImageConnection&& other) noexcept;
  ImageConnection& operator=(ImageConnection&&) = delete;
  ~ImageConnection();

  sqlite3* db() const { return db_; }

 private:
  ImageConnection() = default;
  sqlite3* db_ = nullptr;
};

// The PRAGMAs and run-time limits every project connection runs under.
Result<void, ProjectLoadError> harden_project_connection(sqlite3* db);
Result<std::int64_t, ProjectLoadError> read_user_version(sqlite3* db);
// The first column of the first row of "PRAGMA quick_check", when it is text.
Result<std::string, ProjectLoadError> run_quick_check(sqlite3* db);
Result<std::int64_t, ProjectLoadError> count_project_screens(sqlite3* db);

}  // namespace kd::project
