// Queues and messages: SendMessageW (a direct call on the window's own thread,
// a queued call with the sender waiting otherwise), PostMessageW, GetMessageW
// with timers made on the platform clock, tasks, and the waits that carry out
// incoming sends (GetMessageW, modal loops, MsgWaitForThreads, a send's own
// wait). Waiting blocks on the thread's condition variable, or in a toolkit's
// event loop when one is installed on the thread; a worker that owns no windows
// waits for its send on the request's own flag. There is no polling; the only
// waits that watch before they block are the brief ones on both sides of a send
// in a stream (kStreamSpin below).
#include <algorithm>
#include <thread>

#include "platform/core/fault.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/ui/state.h"

namespace platform::ui {
namespace detail {
namespace {

// A thread's queue lives as long as the thread: when the thread ends, the
// holder marks the queue dead, releases the senders waiting for it and forgets
// the thread's windows (no message can reach them any more).
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    Core& core = TheCore();
    std::vector<std::unique_ptr<channel::Server>> servers;
    {
      Lock lock(core.mutex);
      queue->alive = false;
      for (auto& request : queue->sends) Release(*request);
      queue->sends.clear();
      for (const MSG& m : queue->posted)
        if (m.message == kTaskMessage) core.tasks.erase(m.wParam);
      queue->posted.clear();
      queue->timers.clear();
      for (auto it = core.windows.begin(); it != core.windows.end();) {
        if (it->second->queue == queue) {
          if (it->second->channel) servers.push_back(std::move(it->second->channel));
          it = core.windows.erase(it);
        } else {
          ++it;
        }
      }
      queue->windows = 0;
      WakeAllLocked();
    }
    servers.clear();
  }
};
thread_local QueueHolder tlsQueue;

// The window or any of its ancestors is `filter`.
bool BelongsTo(HWND window, HWND filter) {
  for (HWND h = window; h != nullptr;) {
    if (h == filter) return true;
    auto win = Find(h);
    h = win && win->child ? win->parent : nullptr;
  }
  return false;
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter != nullptr && !BelongsTo(m.hwnd, filter)) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Sends that stream (the bridge's pumps reporting every chunk, two at once)
// come microseconds apart, and waking a blocked thread costs about as much
// again on a virtual machine, twice per send: the sender waits for the call to
// be carried out. So a thread that has just carried out a send that came within
// kStreamGap of the one before watches its queue for up to kStreamSpin before
// it blocks. Sends further apart (an update's progress marks, commands) never
// make it spin, and neither does an idle thread.
constexpr auto kStreamGap = std::chrono::microseconds(50);
constexpr auto kStreamSpin = std::chrono::microseconds(20);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// A worker's wait for its send. A worker that sends again within kStreamGap of
// its last send's end (a pump reporting chunk after chunk) watches the flag for
// up to kStreamSpin first: the window's thread, watching too, carries the send
// out in a few microseconds, less than being put to sleep and woken takes.
thread_local std::chrono::steady_clock::time_point lastSendEnd{};

void WaitUntilCarriedOut(SendRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  if (start - lastSendEnd < kStreamGap) {
    const auto until = start + kStreamSpin;
    while (!request.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) CpuRelax();
  }
  request.done.wait(false, std::memory_order_acquire);
  lastSendEnd = std::chrono::steady_clock::now();
}

// True when anything was queued for this thread (a send, a post, a new timer,
// a thread's end...) while it watched.
bool ChangeComesWhileSpinning(Lock& lock, ThreadQueue& q) {
  q.streaming = false;
  const std::uint64_t seen = q.changes.load(std::memory_order_relaxed);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kStreamSpin;
  while (q.changes.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until) CpuRelax();
  lock.lock();
  // Read again under the lock: a change made after the last look above found
  // this thread not sleeping and so did not notify it.
  return q.changes.load(std::memory_order_relaxed) != seen;
}

void Block(Lock& lock, ThreadQueue& q, std::optional<clock::Duration> deadline) {
  std::optional<std::chrono::steady_clock::time_point> real;
  if (deadline) real = clock::RealDeadline(*deadline);
  if (q.pump != nullptr) {
    EventPump* pump = q.pump;
    lock.unlock();
    pump->Wait(real);
    lock.lock();
    q.lastPoll = std::chrono::steady_clock::now();
    return;
  }
  if (q.streaming && ChangeComesWhileSpinning(lock, q)) return;
  q.sleeping = true;
  if (real) {
    q.cv.wait_until(lock, *real);
  } else {
    q.cv.wait(lock);
  }
  q.sleeping = false;
}

// A command a window's procedure has handled, whoever sent it (a menu, the
// command channel, the program itself): the renderer hears of it, so that
// what it shows of the commands (a menu's marks) follows.
void AfterCommand(HWND window, UINT message, WPARAM wParam, LRESULT result) {
  if (message == WM_COMMAND) TheRenderer().CommandHandled(window, LOWORD(wParam), result);
}

// Set while this thread carries out an append that others queued behind (see
// AppendsFollow in core.h).
thread_local bool appendsFollow = false;

// A send carried out or dropped: its sender goes on. A sender that waits on the
// request's flag is woken by the flag alone, outside the core's lock.
void Finish(Lock& lock, SendRequest& request, LRESULT result) {
  request.result = result;
  if (request.sender) {
    request.done.store(true, std::memory_order_release);
    WakeUnlocked(lock, request.sender);
    return;
  }
  lock.unlock();
  request.done.store(true, std::memory_order_release);
  request.done.notify_one();
  lock.lock();
}

// Carries out one send waiting for this thread. True when there was one.
bool RunOneSend(Lock& lock, ThreadQueue& q) {
  if (q.sends.empty()) return false;
  std::shared_ptr<SendRequest> request = q.sends.front();
  q.sends.pop_front();
  auto win = Find(request->hwnd);
  LRESULT result = 0;
  if (win && win->queue.get() == &q && win->proc != nullptr) {
    WNDPROC proc = win->proc;
    // Only the append itself may be told that more follow: an append that some
    // other message's handler makes goes out as a direct one does.
    const bool follow = request->message == EM_REPLACESEL && !q.sends.empty();
    lock.unlock();
    appendsFollow = follow;
    result = proc(request->hwnd, request->message, request->wParam, request->lParam);
    appendsFollow = false;
    AfterCommand(request->hwnd, request->message, request->wParam, result);
    lock.lock();
  }
  Finish(lock, *request, result);
  const auto now = std::chrono::steady_clock::now();
  q.streaming = now - q.lastSend < kStreamGap;
  q.lastSend = now;
  return true;
}

// When the thread must wake for its timers (those due together, one wake).
std::optional<clock::Duration> NextTimer(const ThreadQueue& q, HWND filter) {
  thread_local std::vector<clock::Duration> dues;  // keeps its room: no allocation per wait
  dues.clear();
  for (const Timer& t : q.timers)
    if (filter == nullptr || BelongsTo(t.hwnd, filter)) dues.push_back(t.due);
  return clock::WakeDeadline(dues);
}

enum class Got { Message, Quit, Stopped };

// The heart of GetMessageW and the modal loops.
Got Retrieve(Lock& lock, ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, const std::function<bool()>* stop) {
  for (;;) {
    if (stop != nullptr && (*stop)()) return Got::Stopped;
    if (RunOneSend(lock, q)) continue;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (it->message != kTaskMessage && !Matches(*it, filter, lo, hi)) continue;
      *out = *it;
      q.posted.erase(it);
      // A steady stream of posted messages must not starve the toolkit's events.
      if (q.pump != nullptr && std::chrono::steady_clock::now() - q.lastPoll > std::chrono::milliseconds(10)) {
        EventPump* pump = q.pump;
        lock.unlock();
        pump->Poll();
        lock.lock();
        q.lastPoll = std::chrono::steady_clock::now();
      }
      return Got::Message;
    }
    if (q.quit) {
      q.quit = false;
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
      return Got::Quit;
    }
    const clock::Duration now = clock::Now();
    Timer* due = nullptr;
    for (Timer& t : q.timers) {
      if (filter != nullptr && !BelongsTo(t.hwnd, filter)) continue;
      if (lo != 0 || hi != 0) {
        if (WM_TIMER < lo || WM_TIMER > hi) continue;
      }
      if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
    }
    if (due != nullptr) {
      // A late tick is not made up for; the next one stays on the timer's grid.
      due->due = clock::NextDue(due->due, due->period, now);
      *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), GetTickCount(), {0, 0}};
      return Got::Message;
    }
    Block(lock, q, NextTimer(q, filter));
  }
}

}  // namespace

std::shared_ptr<ThreadQueue> MyQueue(Lock&) {
  if (!tlsQueue.queue) {
    auto q = std::make_shared<ThreadQueue>();
    q->thread = std::this_thread::get_id();
    Core& core = TheCore();
    std::erase_if(core.queues, [](const std::weak_ptr<ThreadQueue>& w) { return w.expired(); });
    core.queues.push_back(q);
    tlsQueue.queue = std::move(q);
  }
  return tlsQueue.queue;
}

// Both wakes run with the core's lock held, as every change to a queue is made:
// a thread that is not blocked on its condition variable will look at its
// queue before it blocks again, so it needs no notification.
void Wake(ThreadQueue& q) {
  q.changes.fetch_add(1, std::memory_order_relaxed);
  if (q.sleeping) q.cv.notify_all();
  if (q.pump != nullptr) q.pump->Wake();
}

void WakeUnlocked(Lock& lock, const std::shared_ptr<ThreadQueue>& q) {
  q->changes.fetch_add(1, std::memory_order_relaxed);
  if (q->pump != nullptr) {
    q->pump->Wake();
    return;
  }
  if (!q->sleeping) return;
  // The woken thread's first step is to take the lock: notified while this
  // thread still held it, it would wake only to sleep again on the mutex.
  lock.unlock();
  q->cv.notify_all();
  lock.lock();
}

void Release(SendRequest& request) {
  request.result = 0;
  request.done.store(true, std::memory_order_release);
  request.done.notify_one();
  if (request.sender) Wake(*request.sender);
}

bool RunModalLoop(const std::function<bool()>& done) {
  for (;;) {
    MSG m{};
    Got got;
    {
      Lock lock(TheCore().mutex);
      auto q = MyQueue(lock);
      got = Retrieve(lock, *q, &m, nullptr, 0, 0, &done);
    }
    if (got == Got::Stopped) return true;
    if (got == Got::Quit) {
      PostQuitMessage(static_cast<int>(m.wParam));
      return false;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

bool DeliverRemote(HWND remote, const channel::Request& request) {
  std::string socket;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(remote);
    if (!win || win->kind != Kind::Remote) return false;
    socket = win->remoteSocket;
  }
  return channel::Send(socket, request) == channel::Delivery::Delivered;
}

}  // namespace detail

using namespace detail;

bool RunKeepingWindows(const std::function<void()>& work, const std::function<void()>& onQuit) {
  bool hasWindows = false;
  {
    Lock lock(TheCore().mutex);
    hasWindows = MyQueue(lock)->windows > 0;
  }
  if (!hasWindows) {
    work();
    return true;
  }
  // `ended` is read and written under the core's lock, and its change wakes
  // this thread's modal loop.
  bool ended = false;
  std::thread worker([&] {
    work();
    Lock lock(TheCore().mutex);
    ended = true;
    WakeAllLocked();
  });
  const bool finished = RunModalLoop([&ended] { return ended; });
  if (!finished && onQuit) onQuit();
  worker.join();
  return finished;
}

std::mutex& CoreMutex() { return TheCore().mutex; }

void WakeAllLocked() {
  Core& core = TheCore();
  for (auto& weak : core.queues)
    if (auto q = weak.lock()) Wake(*q);
  core.stateChanged.notify_all();
}

std::condition_variable& StateChanged() { return TheCore().stateChanged; }

bool WaitServingSends(Lock& lock, const std::function<bool()>& done, std::optional<clock::Duration> deadline) {
  auto q = MyQueue(lock);
  for (;;) {
    if (done()) return true;
    if (RunOneSend(lock, *q)) continue;
    if (deadline && clock::Now() >= *deadline) return done();
    Block(lock, *q, deadline);
  }
}

bool PostTask(HWND window, std::function<void()> task) {
  Core& core = TheCore();
  Lock lock(core.mutex);
  auto win = Find(window);
  if (!win || win->kind == Kind::Remote || !win->queue->alive) return false;
  const std::uint64_t id = core.nextTask++;
  core.tasks.emplace(id, std::move(task));
  win->queue->posted.push_back(MSG{nullptr, kTaskMessage, static_cast<WPARAM>(id), 0, 0, {0, 0}});
  Wake(*win->queue);
  return true;
}

bool AppendsFollow() { return appendsFollow; }

Renderer& CurrentRenderer() { return TheRenderer(); }

void SetRenderer(Renderer* renderer) {
  Lock lock(TheCore().mutex);
  TheCore().renderer = renderer;
}

void SetEventPump(EventPump* pump) {
  Lock lock(TheCore().mutex);
  auto q = MyQueue(lock);
  q->pump = pump;
  q->lastPoll = std::chrono::steady_clock::now();
}

void ForgetEventPump(EventPump* pump) {
  Lock lock(TheCore().mutex);
  for (auto& weak : TheCore().queues)
    if (auto q = weak.lock(); q && q->pump == pump) q->pump = nullptr;
}

ShellRecord Records() {
  Lock lock(TheCore().mutex);
  return TheCore().records;
}

void ResetCore() {
  Core& core = TheCore();
  std::vector<std::unique_ptr<channel::Server>> servers;
  {
    Lock lock(core.mutex);
    for (auto& weak : core.queues) {
      auto q = weak.lock();
      if (!q) continue;
      for (auto& request : q->sends) Release(*request);
      q->sends.clear();
      q->posted.clear();
      q->timers.clear();
      q->quit = false;
      q->quitCode = 0;
      q->focus = nullptr;
      q->windows = 0;
    }
    for (auto& [h, w] : core.windows)
      if (w->channel) servers.push_back(std::move(w->channel));
    core.windows.clear();
    core.classes.clear();
    AddBuiltInClasses(core);
    core.tasks.clear();
    for (auto& [id, box] : core.boxes) {
      box->answered = true;
      box->result = 0;
    }
    core.boxes.clear();
    core.records = {};
    core.renderer = nullptr;
    WakeAllLocked();
  }
  servers.clear();
  channel::ForgetClaims();
}

}  // namespace platform::ui

using namespace platform::ui;
using namespace platform::ui::detail;
using platform::FaultInjected;

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Core& core = TheCore();
  Lock lock(core.mutex);
  auto win = Find(window);
  if (!win) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (win->kind == Kind::Remote) {
    lock.unlock();
    // Another process's window understands commands only.
    if (message == WM_COMMAND) DeliverRemote(window, {channel::Request::Kind::Command, LOWORD(wParam)});
    return 0;
  }
  if (win->queue->thread == std::this_thread::get_id()) {
    WNDPROC proc = win->proc;
    lock.unlock();
    const LRESULT result = proc != nullptr ? proc(window, message, wParam, lParam) : 0;
    AfterCommand(window, message, wParam, result);
    return result;
  }
  std::shared_ptr<ThreadQueue> target = win->queue;
  if (!target->alive) return 0;
  auto request = std::make_shared<SendRequest>();
  request->hwnd = window;
  request->message = message;
  request->wParam = wParam;
  request->lParam = lParam;
  std::shared_ptr<ThreadQueue> own = MyQueue(lock);
  // A thread that owns windows may be sent to while it waits, so it waits
  // serving those sends; any other thread (a worker) can receive none and
  // waits on the request's flag, without the core's lock.
  if (own->windows > 0) request->sender = std::move(own);
  target->sends.push_back(request);
  WakeUnlocked(lock, target);
  if (request->sender) {
    WaitServingSends(
        lock, [&request] { return request->done.load(std::memory_order_acquire); }, std::nullopt);
  } else {
    lock.unlock();
    WaitUntilCarriedOut(*request);
  }
  return request->result;
}

LRESULT SendDlgItemMessageW(HWND parent, int childId, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND child = GetDlgItem(parent, childId);
  if (child == nullptr) return 0;
  return SendMessageW(child, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (FaultInjected("PostMessageW")) return FALSE;
  Core& core = TheCore();
  Lock lock(core.mutex);
  std::shared_ptr<ThreadQueue> q;
  if (window == nullptr) {
    q = MyQueue(lock);
  } else {
    auto win = Find(window);
    if (!win) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (win->kind == Kind::Remote) {
      lock.unlock();
      if (message != WM_COMMAND) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      if (DeliverRemote(window, {channel::Request::Kind::Command, LOWORD(wParam)})) return TRUE;
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = win->queue;
  }
  if (!q->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  q->posted.push_back(MSG{window, message, wParam, lParam, GetTickCount(), {0, 0}});
  Wake(*q);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  Lock lock(TheCore().mutex);
  auto q = MyQueue(lock);
  q->quit = true;
  q->quitCode = exitCode;
  Wake(*q);
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Lock lock(TheCore().mutex);
  if (window != nullptr && !Find(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = MyQueue(lock);
  return Retrieve(lock, *q, msg, window, filterMin, filterMax, nullptr) == Got::Quit ? 0 : TRUE;
}

BOOL TranslateMessage(const MSG*) {
  // The core delivers no key messages, so there is never a character to make.
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->hwnd == nullptr) {
    if (msg->message == kTaskMessage) {
      std::function<void()> task;
      {
        Lock lock(TheCore().mutex);
        auto it = TheCore().tasks.find(msg->wParam);
        if (it == TheCore().tasks.end()) return 0;
        task = std::move(it->second);
        TheCore().tasks.erase(it);
      }
      task();
    }
    return 0;  // other thread messages have no window to go to
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a timer's own procedure is called, never a pointer someone posted.
    void* proc = nullptr;
    {
      Lock lock(TheCore().mutex);
      auto win = Find(msg->hwnd);
      if (!win) return 0;
      for (const Timer& t : win->queue->timers)
        if (t.hwnd == msg->hwnd && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam)
          proc = t.proc;
    }
    if (proc != nullptr) reinterpret_cast<TIMERPROC>(proc)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  const LRESULT result = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  AfterCommand(msg->hwnd, msg->message, msg->wParam, result);
  return result;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void* timerProc) {
  if (FaultInjected("SetTimer")) return 0;
  Core& core = TheCore();
  Lock lock(core.mutex);
  std::shared_ptr<ThreadQueue> q;
  if (window != nullptr) {
    auto win = Find(window);
    if (!win || win->kind == Kind::Remote) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = win->queue;
  } else {
    q = MyQueue(lock);
    // A timer without a window gets a new id unless it names one it has.
    bool known = false;
    for (const Timer& t : q->timers) known = known || (t.hwnd == nullptr && t.id == id);
    if (!known) id = core.nextThreadTimer++;
  }
  const clock::Duration period = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
  const clock::Duration due = clock::Now() + period;
  auto it =
      std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (it != q->timers.end()) {
    it->period = period;
    it->due = due;
    it->proc = timerProc;
  } else {
    q->timers.push_back(Timer{window, id, period, due, timerProc});
  }
  Wake(*q);  // a waiting thread must look at its new deadline
  return id != 0 ? id : 1;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  Lock lock(TheCore().mutex);
  std::shared_ptr<ThreadQueue> q;
  if (window != nullptr) {
    auto win = Find(window);
    if (!win) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = win->queue;
  } else {
    q = MyQueue(lock);
  }
  const auto removed = std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (removed == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
