// Where the command channel's sockets live on Linux: $XDG_RUNTIME_DIR/duplink/
// when the user has a runtime directory. Without one (cron, su, a session
// without logind) a fixed name in /tmp would let another user take it first
// and switch the channel off; so the fallback is a directory made by mkdtemp
// ($TMPDIR or /tmp, "duplink-UID-XXXXXX": a name nobody can guess ahead),
// whose path is recorded in the user's own cache directory
// ($XDG_CACHE_HOME or ~/.cache, duplink/channel-dir, reached only through
// directories the user owns), so that every copy of the user finds the same
// one. The record is read and made under a lock, so copies that start at once
// agree on it. Each directory is used only when it is a 0700 directory of the
// user; without one there is no channel: the program runs, but cannot be
// found or commanded by another copy.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/channel/channel.h"
#include "platform/core/unique_fd.h"
#include "platform/trace.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace platform::ui {
namespace {

void Refused(const std::string& why) { NKDbgPrintfW(L"Channel directory refused: %s\r\n", FromUtf8(why).c_str()); }

// The user's cache directory for the record, made 0700 where missing; empty
// when there is none the user alone controls.
std::string RecordDirectory(uid_t uid) {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
    ::mkdir(base.c_str(), 0700);
  } else {
    return {};
  }
  const std::string dir = base + "/duplink";
  const std::string refused = channel::PrepareDirectory(dir, uid);
  if (!refused.empty()) {
    Refused(refused);
    return {};
  }
  return dir;
}

std::string ReadRecord(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096)
    text.append(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The recorded fallback directory when it is still a 0700 directory of the
// user, else a new one, recorded.
std::optional<std::string> FallbackDirectory(uid_t uid) {
  const std::string recordDir = RecordDirectory(uid);
  if (recordDir.empty()) return std::nullopt;
  const std::string record = recordDir + "/channel-dir";
  UniqueFd fd(::open(record.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    Refused(record + ": not a regular file of the user");
    return std::nullopt;
  }
  while (::flock(fd.Get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::nullopt;
  const std::string recorded = ReadRecord(fd.Get());
  if (!recorded.empty() && recorded.front() == '/' && recorded.find('\n') == std::string::npos) {
    struct stat dir {};
    // Only an existing directory of the user's: never one made again under a
    // recorded name, which another user could have taken meanwhile.
    if (::lstat(recorded.c_str(), &dir) == 0 && channel::PrepareDirectory(recorded, uid).empty()) return recorded;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/duplink-" + std::to_string(uid) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    Refused(pattern + ": cannot be created: " + std::strerror(errno));
    return std::nullopt;
  }
  const std::string line = pattern + "\n";
  if (::ftruncate(fd.Get(), 0) != 0 ||
      ::pwrite(fd.Get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    Refused(record + ": cannot be written: " + std::strerror(errno));
    ::rmdir(pattern.c_str());
    return std::nullopt;
  }
  return pattern;
}

}  // namespace

std::optional<std::string> ChannelDirectory() {
  const uid_t uid = ::geteuid();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string dir = std::string(runtime) + "/duplink";
    const std::string refused = channel::PrepareDirectory(dir, uid);
    if (refused.empty()) return dir;
    Refused(refused);
  }
  return FallbackDirectory(uid);
}

}  // namespace platform::ui
