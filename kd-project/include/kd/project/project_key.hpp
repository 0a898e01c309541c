// The project-file key: the AES-256 key that Kelvando Studio encrypts project files with.
#pragma once

#include <array>
#include <cstdint>

namespace kd::project {

// 32 key bytes, wiped when the object goes away.
class ProjectKey {
 public:
  static constexpr std::size_t size = 32;
  explicit ProjectKey(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
  ProjectKey(const ProjectKey&) = delete;
  ProjectKey& operator=(const ProjectKey&) = delete;
  // Moves the bytes and wipes them in `other`.
  ProjectKey(ProjectKey&& other) noexcept;
  ~ProjectKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, size> bytes_;
};

// The key this program was built with (the build setting KD_PROJECT_FILE_KEY). Never log or show it.
ProjectKey built_in_project_key();

}  // namespace kd::project
