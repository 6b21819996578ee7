/*
 * Replaces files whole and renders numbers as fixed-width hex text. The text overload only views
 * the string's bytes and hands them to the byte version, which does the writing.
 */
#include "basics.h"

#include <cstdio>

#include <fcntl.h>

namespace q731 {

void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw SysError("cannot create " + tmp);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so done tracks the progress: of 100 bytes, 60 taken
  // leaves 40 for the next call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("cannot write " + tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw SysError("cannot rename " + tmp + " to " + path);
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  WriteFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Hex8(std::uint8_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value);
  return buf;
}

std::string Hex32(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace q731
