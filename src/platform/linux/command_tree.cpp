// See command_tree.h.
#include "platform/linux/command_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/unique_fd.h"

namespace platform::linuxdev {
namespace {

constexpr const char* kMarkName = "DUPLINK_RESET_COMMAND_OF";

struct ProcessInfo {
  pid_t parent = 0;
  bool live = false;  // not a zombie
};

std::string ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // an environment is never this large
  }
  return text;
}

// Every process's parent, from /proc/PID/stat ("pid (comm) state ppid ...";
// comm may hold spaces and parentheses, so the fields count from the last ')').
std::map<pid_t, ProcessInfo> Processes() {
  std::map<pid_t, ProcessInfo> all;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return all;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = ReadSmallFile(std::string("/proc/") + entry->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcessInfo info;
    const char state = stat[close + 2];
    info.live = state != 'Z' && state != 'X';
    info.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    all.emplace(static_cast<pid_t>(pid), info);
  }
  ::closedir(dir);
  return all;
}

bool DescendsFrom(pid_t pid, pid_t ancestor, const std::map<pid_t, ProcessInfo>& all) {
  for (int hops = 0; hops < 4096; ++hops) {
    const auto it = all.find(pid);
    if (it == all.end() || it->second.parent <= 1) return false;
    if (it->second.parent == ancestor) return true;
    pid = it->second.parent;
  }
  return false;
}

bool CarriesMark(pid_t pid, const std::string& mark) {
  const std::string environ = ReadSmallFile("/proc/" + std::to_string(pid) + "/environ");
  const std::string wanted = mark + '\0';
  for (std::size_t at = 0; at < environ.size();) {
    if (environ.compare(at, wanted.size(), wanted) == 0) return true;
    const auto next = environ.find('\0', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return false;
}

// The live processes of the command tree: this process's descendants that
// descend from `leader` or carry the mark.
std::set<pid_t> CommandProcesses(pid_t leader, const std::string& mark) {
  const pid_t self = ::getpid();
  std::set<pid_t> found;
  const auto all = Processes();
  for (const auto& [pid, info] : all) {
    if (!info.live || pid == self || !DescendsFrom(pid, self, all)) continue;
    if (pid == leader || (leader > 0 && DescendsFrom(pid, leader, all)) || CarriesMark(pid, mark)) found.insert(pid);
  }
  return found;
}

std::mutex& TreeMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string CommandMark() {
  static const std::string mark = [] {
    // Orphans of the commands come here rather than to init, so that they
    // can be found and ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return std::string(kMarkName) + "=" + std::to_string(::getpid());
  }();
  return mark;
}

void EndCommandTree(pid_t leader) {
  const std::string mark = CommandMark();
  // One end at a time: two would stop and resume each other's finds.
  std::lock_guard lock(TreeMutex());
  if (leader > 0) ::kill(-leader, SIGSTOP);
  // Stopped processes start no more: look again until a look finds no new one.
  std::set<pid_t> stopped;
  for (int round = 0; round < 64; ++round) {
    bool fresh = false;
    for (const pid_t pid : CommandProcesses(leader, mark))
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh = true;
      }
    if (!fresh) break;
  }
  if (leader > 0) ::kill(-leader, SIGKILL);
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
  // The orphans are this process's children now: reaped here, all but the
  // leader, whose waiter reaps it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const pid_t pid : stopped) {
    if (pid == leader) continue;
    while (std::chrono::steady_clock::now() < until) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid) break;
      // Not (yet) a child here: gone, or its parent has still to die and hand it over.
      if (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace platform::linuxdev
