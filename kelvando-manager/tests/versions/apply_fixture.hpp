// A project folder, a staging's objects folder and a data folder on real temporary folders, with the plan
// of an apply from the folder's files to another set of files, and the folder read back as a file map.
#pragma once

#include "kd/hex.hpp"
#include "kd/win/links.hpp"
#include "test_dir.hpp"
#include "versions/apply_plan.hpp"
#include "versions/record.hpp"
#include "versions/version_record_lock.hpp"

#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace kd::manager::testing {

using Files = std::map<std::string, std::string>;  // manifest path -> content

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return kd::to_hex(digest);
}

struct ApplyFixture {
  TestDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path root = dir / "plant";
  std::filesystem::path objects = dir / "objects";
  std::string uuid = "KDP_00000000_0000_0000_0000_000000000001";
  std::string project_file = "plant.kdp";

  ApplyFixture() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(objects);
    std::filesystem::create_directories(data);
  }

  void write_tree(const Files& files) const {
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories((root / path).parent_path());
      write_file(root / path, content);
    }
  }

  // Every entry below the project folder: files by content, folders as "<dir>", links as "<link>".
  Files tree() const {
    Files out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = std::filesystem::relative(it->path(), root).string();
      if (it->is_symlink()) out[rel] = "<link>";
      else if (it->is_directory()) out[rel] = "<dir>";
      else out[rel] = read_file(it->path());
    }
    return out;
  }

  // The plan from the folder's current files to `wanted`: every wanted file copied (objects named by
  // their hash), every current file that is not wanted removed.
  ApplyPlan plan_to(const Files& wanted, std::optional<std::uint64_t> prev_seq = std::nullopt) const {
    ApplyPlan plan;
    plan.uuid = uuid;
    auto folder = kd::win::open_folder_with_identity(root);
    plan.root = folder->final_path;
    plan.root_id = folder->identity;
    plan.prev_seq = prev_seq;
    plan.objects_dir = objects;
    plan.apply_dir = apply_dir_for(data, uuid);
    plan.undo_dir = plan.apply_dir / "undo";
    plan.project_dir = data / uuid;
    for (const auto& [path, content] : wanted) {
      const std::string object = sha256_hex(content);
      write_file(objects / object, content);
      plan.copies.push_back(PlannedFile{path, object, content.size(), path == project_file});
    }
    for (const auto& [path, content] : tree())
      if (content != "<dir>" && !wanted.count(path)) plan.removals.push_back(path);
    return plan;
  }
};

// Writes a version record of `kind` with only seq and kdpSha256 set into a state folder, under the lock.
inline bool write_test_record(const std::filesystem::path& state, std::uint64_t seq, PublishKind kind,
                              const std::string& kdp_sha256) {
  VersionRecord record;
  record.seq = seq;
  record.kind = kind;
  record.kdp_sha256 = kdp_sha256;
  std::lock_guard guard(version_record_lock());
  return write_version_record(ProjectStateDir(state), record).has_value();
}

// Only the files of a tree map.
inline Files files_only(const Files& tree) {
  Files out;
  for (const auto& [path, content] : tree)
    if (content != "<dir>") out.emplace(path, content);
  return out;
}

}  // namespace kd::manager::testing
