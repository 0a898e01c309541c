// Reading a file into memory of its own: the bytes, the aligned offset, the limit and what is refused.
#include "bounded_read.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace kd::project {
namespace {

namespace fs = std::filesystem;

std::string text_of(const FileMemory& file) { return std::string(reinterpret_cast<const char*>(file.data), file.size); }

bool aligned_at(const FileMemory& file, std::size_t offset) {
  return reinterpret_cast<std::uintptr_t>(file.data + offset) % 16 == 0;
}

TEST(BoundedReadAligned, ReadsTheWholeFileWithTheOffsetAligned) {
  fixture::TempDir tmp;
  for (std::size_t size : {0, 1, 15, 16, 17, 65'536, 300'001}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const fs::path path = tmp.path() / ("f" + std::to_string(size));
    fixture::write_file(path, content);
    for (std::size_t offset : {0, 1, 20}) {
      auto file = read_regular_file_bounded_aligned(path, 1'000'000, offset);
      ASSERT_TRUE(file) << size;
      EXPECT_EQ(text_of(*file), content) << size << " at " << offset;
      EXPECT_TRUE(aligned_at(*file, offset)) << size << " at " << offset;
      EXPECT_LE(file->data + file->size, file->memory.get() + file->capacity);
    }
  }
}

TEST(BoundedReadAligned, StopsAtTheLimit) {
  fixture::TempDir tmp;
  const fs::path path = tmp.path() / "f";
  fixture::write_file(path, std::string(1000, 'x'));
  auto file = read_regular_file_bounded_aligned(path, 101, 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(text_of(*file), std::string(101, 'x'));
}

// A file of /proc says it has no bytes and then gives more: the memory grows as a file that grew while being
// read makes it, and the read is the one read_regular_file_bounded makes.
TEST(BoundedReadAligned, TakesMoreThanTheFileSaidItHad) {
  const fs::path path = "/proc/self/cmdline";
  auto plain = read_regular_file_bounded(path, 1'000'000);
  ASSERT_TRUE(plain);
  ASSERT_GT(plain->size(), 1u);
  auto file = read_regular_file_bounded_aligned(path, 1'000'000, 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(text_of(*file), *plain);
  EXPECT_TRUE(aligned_at(*file, 20));
}

TEST(BoundedReadAligned, RefusesWhatIsNotARegularFile) {
  fixture::TempDir tmp;
  fixture::write_file(tmp.path() / "f", "x");
  fs::create_symlink(tmp.path() / "f", tmp.path() / "link");
  ASSERT_EQ(mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    auto file = read_regular_file_bounded_aligned(tmp.path() / name, 100, 0);
    ASSERT_FALSE(file) << name;
    EXPECT_TRUE(file.error().not_regular) << name;
  }
  auto missing = read_regular_file_bounded_aligned(tmp.path() / "missing", 100, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(missing.error().not_regular);
}

}  // namespace
}  // namespace kd::project
