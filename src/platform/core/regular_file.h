// Reading a file the user names (the settings file, the image files) without
// letting the file hold up or exhaust the program.
//
// The file is opened with O_NONBLOCK, so that a FIFO cannot block the open,
// and must then be a regular file (fstat on the open descriptor: a symlink to
// a regular file is fine, one to /dev/zero is not). Its length is judged from
// fstat before a byte is read, so a huge sparse file is refused at once, and
// the read stops one byte past the bound, so a file that grows meanwhile
// costs no more memory than the bound. Every refusal is "FILE: why", with the
// system's reason and its errno name where the system gave one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

struct RegularFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RegularFileRules {
  std::string_view kind;     // "settings file": "no such settings file", "cannot read the settings file"
  std::string_view article;  // "a": "is a directory, not a settings file"
  std::uintmax_t maxBytes;   // never more is read
  // Why a length is refused ("" when it is fine): asked with fstat's length
  // before reading and again with the length read.
  std::function<std::string(std::uintmax_t)> lengthRefused;
};

// The whole file, or RegularFileError with "FILE: why".
std::string ReadRegularFile(const std::filesystem::path& file, const RegularFileRules& rules);

// "Permission denied (EACCES)": the system's text and the errno's name.
std::string SystemReason(int err);

}  // namespace platform
