// Threads behind handles, waits, priorities and the platform clock.
//
// CreateThread starts a std::thread at once and puts a thread object in the
// handle table. The thread's state (ended, exit code) is shared between the
// running thread and the object and kept under the message core's lock, so
// that MsgWaitForThreads, which waits on the core's queues while it carries out
// incoming sends, cannot miss a thread's end. CloseHandle takes the object out
// of the table; the object detaches its std::thread when it dies, and the thread
// runs on. Nothing ever joins a program thread: a thread the program leaves
// running ends with the process, as on the handheld.
//
// Priorities come in the handheld's numbering (0 highest .. 7 idle, 3 normal)
// and map to the thread's nice value around the one the program started with;
// where the system does not allow a change (raising priority needs
// privileges) the call still succeeds, since the priority is advice.
//
// Sleep and the window timers use the platform clock (ui/clock.h), which
// tests may run fast.
#include "platform/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/errors.h"
#include "platform/ui/clock.h"
#include "platform/ui/core.h"

namespace {

namespace ui = platform::ui;
namespace clk = platform::ui::clock;

// The value the handheld's platform uses for the calling thread's pseudo handle.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
// Nice steps by priority, relative to the nice value the program started with
// (normal keeps it, so `nice duplink` means what it says).
constexpr int kNiceStep[8] = {-10, -5, -2, 0, 2, 5, 10, 19};
const int kStartNice = ::getpriority(PRIO_PROCESS, 0);

struct ThreadState {
  bool ended = false;  // guarded by the core mutex
  DWORD exitCode = STILL_ACTIVE;
  std::atomic<pid_t> tid{0};
};

class ThreadObject final : public platform::handles::Object {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  ~ThreadObject() override {
    // The last handle is gone; the thread, if it still runs, goes on alone.
    if (thread_.joinable()) thread_.detach();
  }
  const char* Kind() const override { return "thread"; }
  const std::shared_ptr<ThreadState>& State() const { return state_; }
  void Adopt(std::thread thread) { thread_ = std::move(thread); }

 private:
  std::shared_ptr<ThreadState> state_;
  std::thread thread_;
};

std::atomic<DWORD> nextThreadId{1};
std::atomic<int> runningThreads{0};
thread_local std::shared_ptr<ThreadState> currentState;

std::shared_ptr<ThreadState> StateOf(HANDLE thread) {
  if (thread == kCurrentThreadPseudoHandle) return nullptr;
  auto object = platform::handles::Lookup<ThreadObject>(thread);
  return object ? object->State() : nullptr;
}

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

namespace platform {
// Threads started by CreateThread that have not returned yet.
int RunningThreads() { return runningThreads.load(); }
}  // namespace platform

HANDLE CreateThread(void*, DWORD, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId) {
  if (platform::FaultInjected("CreateThread")) return nullptr;
  if (start == nullptr || (creationFlags & CREATE_SUSPENDED) != 0) {
    // No thread here is ever created suspended (nothing could resume it).
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  auto object = std::make_shared<ThreadObject>(state);
  const DWORD id = nextThreadId.fetch_add(1);
  ++runningThreads;
  try {
    object->Adopt(std::thread([state, start, parameter] {
      state->tid.store(CurrentTid());
      currentState = state;
      const DWORD code = start(parameter);
      // Counted out before anyone can see it ended, so that a waiter that has
      // seen every thread end also sees none running.
      std::lock_guard lock(ui::CoreMutex());
      --runningThreads;
      state->ended = true;
      state->exitCode = code;
      ui::WakeAllLocked();
    }));
  } catch (const std::system_error& e) {
    --runningThreads;
    SetLastError(e.code().value() == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : platform::ErrorFromErrno(e.code().value()));
    return nullptr;
  }
  if (threadId != nullptr) *threadId = id;
  return platform::handles::Insert(std::move(object));
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == kCurrentThreadPseudoHandle) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto state = StateOf(thread);
  if (!state) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(ui::CoreMutex());
  *exitCode = state->ended ? state->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t tid = 0;
  if (thread == kCurrentThreadPseudoHandle) {
    tid = CurrentTid();
  } else {
    auto state = StateOf(thread);
    if (!state) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    tid = state->tid.load();
  }
  // A thread that has not reached its first instruction yet, or has ended,
  // keeps its priority; a refused change is not an error.
  if (tid != 0) {
    const int nice = std::clamp(kStartNice + kNiceStep[priority], -20, 19);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (object == kCurrentThreadPseudoHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a thread waiting for itself waits forever
    return WAIT_FAILED;
  }
  auto state = StateOf(object);
  if (!state) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock lock(ui::CoreMutex());
  const auto ended = [&state] { return state->ended; };
  if (milliseconds == INFINITE) {
    ui::StateChanged().wait(lock, ended);
    return WAIT_OBJECT_0;
  }
  const auto deadline = clk::RealDeadline(clk::Now() + std::chrono::milliseconds(milliseconds));
  return ui::StateChanged().wait_until(lock, deadline, ended) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD MsgWaitForThreads(DWORD count, const HANDLE* threads, DWORD milliseconds) {
  if (count > 0 && threads == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<ThreadState>> states;
  for (DWORD i = 0; i < count; ++i) {
    auto state = StateOf(threads[i]);
    if (!state || state == currentState) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    states.push_back(std::move(state));
  }
  std::optional<clk::Duration> deadline;
  if (milliseconds != INFINITE) deadline = clk::Now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(ui::CoreMutex());
  const bool all = ui::WaitServingSends(
      lock,
      [&states] {
        for (const auto& s : states)
          if (!s->ended) return false;
        return true;
      },
      deadline);
  return all ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(clk::RealDuration(std::chrono::milliseconds(milliseconds)));
}

DWORD GetTickCount() {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::Now()).count());
}

namespace platform {
Clock::time_point Clock::now() { return time_point(clk::Now()); }

std::chrono::steady_clock::time_point RealMoment(Clock::time_point t) {
  return clk::RealDeadline(t.time_since_epoch());
}
}  // namespace platform
