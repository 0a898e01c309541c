// "PRAGMA quick_check" of a load's image on a connection and a thread of its own, while the readers run.
#pragma once

#include "connection.hpp"

#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace kd::project {

// The check reads the same read-only image as the readers and changes nothing, so its answer is the one it
// would give before them; the load takes it first, whatever the readers found.
class QuickCheckBeside {
 public:
  // Starts the check beside `connection`. When `beside` is false, or no second connection or no thread can be
  // had, result() runs it on `connection` itself (a small image is checked in less time than a second
  // connection takes to read its schema and a thread to start).
  QuickCheckBeside(const ProjectConnection& connection, bool beside);
  QuickCheckBeside(const QuickCheckBeside&) = delete;
  QuickCheckBeside& operator=(const QuickCheckBeside&) = delete;
  ~QuickCheckBeside();  // waits for the check

  // What run_quick_check answers for the image; waits for the check. Called once.
  Result<std::string, ProjectLoadError> result();

 private:
  const ProjectConnection& connection_;
  std::optional<ImageConnection> side_;
  std::optional<Result<std::string, ProjectLoadError>> outcome_;
  std::exception_ptr failure_;  // what the check threw, thrown again by result()
  std::thread thread_;
};

}  // namespace kd::project
