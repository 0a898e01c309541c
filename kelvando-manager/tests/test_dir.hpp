// A temporary folder that a test owns and removes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kd::manager::testing {

// Gives a test a folder of its own on the real file system and whole-file read and write helpers.
// The folder is made on construction and removed with everything in it on destruction, so paths
// built with operator/ are good only while the object lives.
struct TestDir {
  std::filesystem::path path;
  TestDir() : TestDir("/tmp") {}
  // A folder made inside `base`.
  explicit TestDir(const std::filesystem::path& base) {
    // mkdtemp replaces the six X characters in this buffer with a unique ending, so the string
    // must be writable and is the real path afterwards.
    std::string tmpl = (base / "kd-manager-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder in " + base.string());
    path = tmpl;
  }
  ~TestDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kd::manager::testing
