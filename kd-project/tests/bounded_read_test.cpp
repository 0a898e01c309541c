// Reading a file into memory of its own: the bytes, the aligned offset, the limit and what is refused.
#include "bounded_read.hpp"

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// What an observer of the read is told: the parts as they arrive, in the memory they lie in, and that memory's
// end before the read moves to a larger one (a file that says it has no bytes and then gives more) or fails.
struct RecordedRead final : ReadObserver {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
  std::size_t leavings = 0;
  void arrived(const std::uint8_t* data, std::size_t size) override { parts.emplace_back(data, size); }
  void leaving() override { ++leavings; }
};

TEST(BoundedReadAligned, TellsAnObserverOfEachPart) {
  fixture::TempDir tmp;
  std::string content(9'000'123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  fixture::write_file(tmp.path() / "f", content);
  RecordedRead recorded;
  auto file = read_regular_file_bounded_aligned(tmp.path() / "f", 64'000'000, 20, recorded);
  ASSERT_TRUE(file);
  EXPECT_EQ(text_of(*file), content);
  EXPECT_TRUE(aligned_at(*file, 20));
  ASSERT_GE(recorded.parts.size(), 3u);  // the header, then parts of a few MiB
  EXPECT_EQ(recorded.parts.front().second, 20u);
  EXPECT_EQ(recorded.parts.back().second, content.size());
  for (std::size_t i = 0; i < recorded.parts.size(); ++i) {
    EXPECT_EQ(recorded.parts[i].first, file->data);
    if (i > 0) EXPECT_GT(recorded.parts[i].second, recorded.parts[i - 1].second);
  }
  EXPECT_EQ(recorded.leavings, 0u);

  RecordedRead grown;
  auto proc = read_regular_file_bounded_aligned("/proc/self/cmdline", 1'000'000, 20, grown);
  ASSERT_TRUE(proc);
  EXPECT_EQ(text_of(*proc), *read_regular_file_bounded("/proc/self/cmdline", 1'000'000));
  EXPECT_GE(grown.leavings, 1u);
  ASSERT_FALSE(grown.parts.empty());
  EXPECT_EQ(grown.parts.back().first, proc->data);
  EXPECT_EQ(grown.parts.back().second, proc->size);

  RecordedRead refused;
  ASSERT_EQ(mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file_bounded_aligned(tmp.path() / "fifo", 100, 0, refused));
  EXPECT_TRUE(refused.parts.empty());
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
