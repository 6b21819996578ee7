// The executable's path for GetModuleFileNameW: /proc/self/exe.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/backend.h"
#include "platform/errors.h"
#include "platform/wide_utf8.h"

namespace platform::backend {

std::wstring ExecutablePath(DWORD& error) {
  std::vector<char> target(4096);
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n <= 0) {
    error = n < 0 ? ErrorFromErrno(errno) : ERROR_FILE_NOT_FOUND;
    return {};
  }
  return FromUtf8(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

}  // namespace platform::backend
