// Interface: threads, waits and the platform clock.
//   CreateThread          start a function on a new thread, behind a handle
//   GetCurrentThread      the calling thread's pseudo handle
//   GetExitCodeThread     STILL_ACTIVE or the thread's exit code
//   SetThreadPriority     the thread's priority (0 highest .. 7 idle)
//   WaitForSingleObject   wait for a thread to end
//   MsgWaitForThreads     wait for threads to end, carrying out sent messages meanwhile
//   Sleep / GetTickCount  sleep and read the time on the platform clock
//   platform::Clock       the platform clock as a std::chrono clock; RealMoment
// Reports: handles or null, TRUE or FALSE, WAIT_OBJECT_0 / WAIT_TIMEOUT /
// WAIT_FAILED, with the last error (errors.h).
//
// Threads are std::threads behind handles. A handle outlives its thread: after
// the thread has returned, GetExitCodeThread reports its exit code; CloseHandle
// on a running thread only releases the handle (the thread goes on, detached).
#pragma once

#include <chrono>

#include "platform/wintypes.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// Thread priorities as the handheld's platform numbers them (0 highest, 7 idle).
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 0;
inline constexpr int THREAD_PRIORITY_HIGHEST = 1;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 2;
inline constexpr int THREAD_PRIORITY_NORMAL = 3;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = 4;
inline constexpr int THREAD_PRIORITY_LOWEST = 5;
inline constexpr int THREAD_PRIORITY_ABOVE_IDLE = 6;
inline constexpr int THREAD_PRIORITY_IDLE = 7;

// Starts `start(parameter)` on a new thread at once. Null on failure (last error set).
HANDLE CreateThread(void* securityAttributes, DWORD stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId);
// A pseudo handle for the calling thread, valid only in that thread; needs no CloseHandle.
HANDLE GetCurrentThread();
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
// WAIT_OBJECT_0 when the thread has ended, WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Waits until every thread in `threads` has ended, or the time is up, and all the
// while carries out the messages that other threads send to the calling thread's
// windows (so a thread blocked in SendMessageW to this thread can finish and end).
// WAIT_OBJECT_0 when all have ended, WAIT_TIMEOUT, or WAIT_FAILED.
DWORD MsgWaitForThreads(DWORD count, const HANDLE* threads, DWORD milliseconds);

// Suspends the calling thread for the given time on the platform clock.
void Sleep(DWORD milliseconds);
// Milliseconds since an arbitrary start, on the platform clock.
DWORD GetTickCount();

namespace platform {
// The platform clock as a std::chrono clock, for time limits that must count
// as Sleep and GetTickCount do: real time in the product, faster when a test
// runs the clock fast.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now();
};
// The real moment at which the platform clock reaches `t`, for a wait on a
// std::condition_variable (which counts real time).
std::chrono::steady_clock::time_point RealMoment(Clock::time_point t);
}  // namespace platform
