// Run options and the termination request (run.h). The request is a flag under
// a mutex with a condition variable, so a sleeper wakes at once.
#include "platform/run.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/threads.h"

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  RunOptions options;        // guarded by mutex
  bool terminating = false;  // guarded by mutex
  std::wstring closeReason;  // guarded by mutex
  std::condition_variable requested;
};

// Never destroyed: a thread may sleep on its condition variable when the
// process ends through exit().
State& TheState() {
  static State& state = *std::make_unique<State>().release();
  return state;
}

}  // namespace

const RunOptions& CurrentRunOptions() {
  // Installed once, before WinMain, while only the entry's thread runs.
  return TheState().options;
}

void InstallRunOptions(RunOptions options) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.options = std::move(options);
}

void RequestTermination() {
  State& s = TheState();
  {
    std::lock_guard lock(s.mutex);
    s.terminating = true;
  }
  s.requested.notify_all();
}

bool TerminationRequested() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.terminating;
}

bool SleepUnlessTerminating(DWORD milliseconds) {
  State& s = TheState();
  const auto deadline = RealMoment(Clock::now() + std::chrono::milliseconds(milliseconds));
  std::unique_lock lock(s.mutex);
  return !s.requested.wait_until(lock, deadline, [&s] { return s.terminating; });
}

void ForgetTermination() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.terminating = false;
  s.closeReason.clear();
}

void NoteCloseReason(std::wstring reason) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  if (s.closeReason.empty()) s.closeReason = std::move(reason);
}

std::wstring CloseReason() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.closeReason;
}

}  // namespace platform
