/*
 * Blocks a caller until a file's content meets a condition, and turns a missed deadline into an
 * error that quotes the file's end. Each turn reads the whole file, tests it, then sleeps on a
 * directory watch and, if given, one extra descriptor. The text search only supplies a substring
 * test as the condition.
 */
#include "watch.h"

#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common.h"

namespace bench {

namespace {

// A file that cannot be opened reads as empty, so the caller's condition sees a missing file and
// an empty one alike.
std::string ReadIfThere(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string WaitForFile(const std::filesystem::path& file, const std::function<bool(const std::string&)>& holds,
                        std::chrono::milliseconds timeout, const std::string& what, int also) {
  UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in) throw SysError("inotify_init1");
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (::inotify_add_watch(in.get(), dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
    throw SysError("inotify watch on " + dir.string());

  const TimePoint deadline = Clock::now() + timeout;
  char events[4096];
  for (;;) {
    // Checked after the watch exists, so a change between the check and the poll still wakes it.
    std::string content = ReadIfThere(file);
    if (holds(content)) return content;
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::string tail = content.size() > 400 ? content.substr(content.size() - 400) : content;
      throw BenchFailure(what + ": not seen in " + file.string() + " within " + std::to_string(timeout.count()) +
                         " ms" + (tail.empty() ? " (file empty or absent)" : "; it ends with:\n" + tail));
    }
    pollfd p[2] = {{in.get(), POLLIN, 0}, {also, POLLIN, 0}};
    // The remaining time was cut to whole milliseconds, so one is added: with 2.7 ms left, poll
    // waits up to 3.
    const int r = ::poll(p, also >= 0 ? 2 : 1, int(left.count()) + 1);
    if (r < 0 && errno != EINTR) throw SysError("poll on inotify");
    if (also >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) also = -1;  // checked once more, then decided
    // Unread events would make the next poll return at once. The descriptor is non-blocking, so
    // read fails when the queue is empty.
    while (::read(in.get(), events, sizeof events) > 0) {
    }
  }
}

std::string WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout,
                        const std::string& what) {
  return WaitForFile(
      file, [&](const std::string& c) { return c.find(text) != std::string::npos; }, timeout, what);
}

}  // namespace bench
