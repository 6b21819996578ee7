/*
 * Snapshots what device paths lead to and tells through inotify when to look again. Drain throws
 * away the event details, so finding what changed takes a fresh ProbeDevice or MatchDevices.
 * Folders given to Want get no watch until Rearm, which has to run again for the watches to follow
 * folders that appear or vanish.
 */
#include "devices.h"

#include <glob.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace station {

namespace fs = std::filesystem;

DeviceState ProbeDevice(const std::string& path) {
  DeviceState s;
  struct stat link {
  }, node{};
  // A dangling link passes lstat but fails stat, so it counts as absent, with every field still
  // zero.
  if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &node) != 0) return s;
  s.present = true;
  s.link_inode = link.st_ino;
  s.node = node.st_rdev;
  s.node_inode = node.st_ino;
  return s;
}

std::vector<std::string> MatchDevices(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) throw SysError("inotify_init1");
}

void FolderWatch::Rearm() {
  constexpr std::uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  std::map<std::string, int> now;
  for (const auto& folder : wanted_) {
    // The folder, or the nearest one above it that exists.
    fs::path p = folder;
    // With /dev/serial missing, /dev/serial/by-id fails, then /dev/serial, and /dev gets the
    // watch.
    while (true) {
      const int wd = ::inotify_add_watch(fd_.get(), p.c_str(), kMask);
      if (wd >= 0) {
        now[p.string()] = wd;
        break;
      }
      if (!p.has_parent_path() || p.parent_path() == p) break;
      p = p.parent_path();
    }
  }
  // Compared by descriptor, not path: inotify returns the same one for a folder already watched,
  // so two wanted folders may share it.
  std::set<int> kept;
  for (const auto& [path, wd] : now) kept.insert(wd);
  for (const auto& [path, wd] : watches_)
    if (!kept.count(wd)) ::inotify_rm_watch(fd_.get(), wd);  // may be gone already with its folder
  watches_ = std::move(now);
}

bool FolderWatch::Drain() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  // Reads until empty, or a poll on the descriptor would fire again at once.
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read
    any = true;
  }
  return any;
}

std::vector<std::string> FolderWatch::watched() const {
  std::vector<std::string> out;
  for (const auto& [path, wd] : watches_) out.push_back(path);
  return out;
}

}  // namespace station
