// Small shared pieces of the bench harness: the clock every figure is measured
// with, an owning file descriptor, and the one error type that makes the harness
// fail loudly. A BenchFailure means "what was measured is not real" (a stream
// byte that differs, a firmware the module did not accept, a process that did
// not start or end as it should); main prints it and exits non-zero, and no
// table is written from a run that raised one.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "../sim/basics.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

inline double SecondsBetween(TimePoint a, TimePoint b) { return Seconds(b - a).count(); }

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A std::system_error from the current errno, with what was being done.
inline std::system_error SysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The simulator's owning descriptor: the bench drives the same kind of ptys.
using q731::UniqueFd;

// Empties `dir` (made when missing): every run starts on a directory of its own.
void FreshDir(const std::filesystem::path& dir);

// Reads a whole file; throws BenchFailure naming it when it cannot.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

// A fresh private directory (mode 0700) below `parent`, removed with its
// contents when the object goes. Used for runtime directories (the single-
// instance socket lives there) and scratch files.
class ScratchDir {
 public:
  ScratchDir(const std::filesystem::path& parent, const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
