// See regular_file.h.
#include "platform/core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/unique_fd.h"

namespace platform {

std::string SystemReason(int err) {
  std::string reason = std::strerror(err);
  if (const char* name = ::strerrorname_np(err)) reason += std::string(" (") + name + ")";
  return reason;
}

std::string ReadRegularFile(const std::filesystem::path& file, const RegularFileRules& rules) {
  const std::string name = file.string();
  const auto fail = [&name](const std::string& why) { return RegularFileError(name + ": " + why); };
  const auto cannotRead = [&](int err) {
    return fail("cannot read the " + std::string(rules.kind) + ": " + SystemReason(err));
  };
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    if (err == ENOENT) throw fail("no such " + std::string(rules.kind));
    throw cannotRead(err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw cannotRead(errno);
  if (S_ISDIR(st.st_mode))
    throw fail("is a directory, not " + std::string(rules.article) + " " + std::string(rules.kind));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file (a FIFO, socket or device)");
  // Reads of a regular file never wait; the flag goes so that none of them
  // could return EAGAIN on a file system that honours it.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw cannotRead(errno);
  if (rules.lengthRefused) {
    const std::string why = rules.lengthRefused(static_cast<std::uintmax_t>(st.st_size));
    if (!why.empty()) throw fail(why);
  }

  // One byte past the bound tells a file that grew beyond it.
  const std::uintmax_t limit = rules.maxBytes + 1;
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), limit)));
  char buffer[65536];
  while (text.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, limit - text.size()));
    const ssize_t n = ::read(fd.Get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannotRead(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (rules.lengthRefused) {
    const std::string why = rules.lengthRefused(text.size());
    if (!why.empty()) throw fail(why);
  }
  return text;
}

}  // namespace platform
