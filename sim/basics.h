// Small shared pieces of the simulated handheld: an owning file descriptor, the
// clock every component measures with, and error helpers that keep errno's text
// together with what was being done.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace q731 {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Millis = std::chrono::milliseconds;

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A std::system_error from the current errno, with what was being done.
inline std::system_error SysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Writes a whole file under a temporary name beside it and renames it into place,
// so a reader sees either the old or the new content, never a torn one.
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);
void WriteFileAtomically(const std::string& path, const std::string& text);

// Milliseconds from `origin` to `t`, as a fraction.
inline double MsSince(TimePoint origin, TimePoint t) {
  return std::chrono::duration<double, std::milli>(t - origin).count();
}

// "0xA5" style rendering used in the report.
std::string Hex8(std::uint8_t value);
std::string Hex32(std::uint32_t value);

}  // namespace q731
