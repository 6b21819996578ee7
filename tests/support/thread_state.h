// What the kernel shows of this process's threads: the system call a thread is
// blocked in. Tests wait on it (a thread inside poll, inside a futex wait)
// instead of sleeping until a thread has settled.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace test_support {

using ThreadId = long;  // the kernel's id of a thread

inline ThreadId CurrentThreadId() { return ::syscall(SYS_gettid); }

inline std::set<ThreadId> Threads() {
  std::set<ThreadId> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(entry.path().filename().string()));
  return ids;
}

// The number of the system call the thread is blocked in; -1 when it runs (the
// kernel shows "running") or is gone.
inline long SystemCallOf(ThreadId id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
  long call = -1;
  return in >> call ? call : -1;
}

inline bool InPoll(ThreadId id) {
  const long call = SystemCallOf(id);
#ifdef SYS_poll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_ppoll;
}

// A condition variable's wait (or a contended mutex).
inline bool InFutexWait(ThreadId id) { return SystemCallOf(id) == SYS_futex; }

}  // namespace test_support
