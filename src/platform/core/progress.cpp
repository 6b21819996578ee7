// Task progress (see progress.h): one entry per window under one mutex, each with
// its stage, its latest byte counts and an estimator fed with the platform
// clock. The renderer is told while the mutex is held, so that notifications
// from different threads reach it in the order the state changed; renderers
// only store and schedule in ProgressChanged, so the hold is short.
#include "platform/progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "platform/events.h"
#include "platform/progress_estimator.h"
#include "platform/ui.h"
#include "platform/ui/clock.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"
#include "platform/wide_utf8.h"

namespace {

struct Entry {
  std::wstring stage;
  bool final = false;
  bool hasBytes = false;
  DWORD done = 0;
  DWORD total = 0;
  platform::ProgressEstimator estimator;
  std::wstring waitingFor;  // empty: no wait shown
  DWORD waited = 0;
};

struct Store {
  std::mutex mutex;
  std::map<HWND, Entry> entries;
};

Store& TheStore() {
  static Store store;
  return store;
}

platform::ProgressEstimator::Duration Now() {
  return std::chrono::duration_cast<platform::ProgressEstimator::Duration>(platform::ui::clock::Now());
}

platform::ui::TaskProgress Figures(const Entry& e) {
  platform::ui::TaskProgress p;
  p.active = true;
  p.final = e.final;
  p.stage = e.stage;
  p.hasBytes = e.hasBytes;
  p.done = e.done;
  p.total = e.total;
  if (e.hasBytes) {
    p.percent = e.estimator.Percent();
    p.bytesPerSecond = e.estimator.BytesPerSecond();
    if (auto left = e.estimator.Remaining()) p.remaining = std::chrono::ceil<std::chrono::seconds>(*left);
  }
  p.waitingFor = e.waitingFor;
  p.waited = std::chrono::seconds(e.waited);
  return p;
}

}  // namespace

void SetTaskProgressStage(HWND window, LPCWSTR stage) {
  if (window == nullptr || !IsWindow(window)) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Entry& e = s.entries[window];
  e = Entry{};
  e.stage = stage != nullptr ? stage : L"";
  platform::ui::CurrentRenderer().ProgressChanged(window, Figures(e));
}

void SetTaskProgressBytes(HWND window, DWORD done, DWORD total) {
  if (window == nullptr || !IsWindow(window)) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Entry& e = s.entries[window];
  e.hasBytes = true;
  e.waitingFor.clear();  // bytes move again: the wait is over
  e.done = done;
  e.total = total;
  e.estimator.Add(Now(), done, total);
  platform::ui::CurrentRenderer().ProgressChanged(window, Figures(e));
}

void SetTaskProgressWait(HWND window, LPCWSTR awaited, DWORD waited) {
  if (window == nullptr || !IsWindow(window)) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(window);
  // A wait belongs to a stage, or comes before any (the wait for AC power
  // before an update starts): a final state is not added to.
  if (it != s.entries.end() && it->second.final) return;
  Entry& e = it != s.entries.end() ? it->second : s.entries[window];
  e.waitingFor = awaited != nullptr && awaited[0] != 0 ? awaited : L"something";
  e.waited = waited;
  platform::ui::CurrentRenderer().ProgressChanged(window, Figures(e));
}

void EndTaskProgressWait(HWND window) {
  if (window == nullptr) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(window);
  if (it == s.entries.end() || it->second.waitingFor.empty()) return;
  it->second.waitingFor.clear();
  // A wait before any stage leaves nothing to show once it is over.
  if (it->second.stage.empty() && !it->second.hasBytes) {
    s.entries.erase(it);
    platform::ui::CurrentRenderer().ProgressChanged(window, platform::ui::TaskProgress{});
    return;
  }
  platform::ui::CurrentRenderer().ProgressChanged(window, Figures(it->second));
}

namespace {

// A final state says when the event stream of the run has lost lines: a
// script that reads both must not take the stream for complete.
std::wstring WithStreamLoss(LPCWSTR outcome) {
  std::wstring text = outcome != nullptr ? outcome : L"";
  if (const std::string loss = platform::events::Loss(); !loss.empty())
    text += L" (the event stream is incomplete: " + platform::FromUtf8(loss) + L")";
  return text;
}

}  // namespace

void FinishTaskProgress(HWND window, LPCWSTR outcome) {
  if (window == nullptr || !IsWindow(window)) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Entry& e = s.entries[window];
  e = Entry{};
  e.final = true;
  e.stage = WithStreamLoss(outcome);
  platform::ui::CurrentRenderer().ProgressChanged(window, Figures(e));
}

void ClearTaskProgress(HWND window) {
  if (window == nullptr) return;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  // Also for a window that has gone meanwhile: its entry goes with the clear.
  if (s.entries.erase(window) == 0) return;
  platform::ui::CurrentRenderer().ProgressChanged(window, platform::ui::TaskProgress{});
}

void ReportTaskOutcome(LPCWSTR outcome) {
  if (outcome == nullptr || platform::ui::CurrentRenderer().WritesFinalStateToStandardError()) return;
  const std::string line = platform::ToUtf8(WithStreamLoss(outcome)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace platform::ui {

void ForgetTaskProgress() {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
}

std::wstring ProgressText(const TaskProgress& p) {
  std::wstring text = p.stage;
  wchar_t piece[64];
  if (!p.final && !p.waitingFor.empty()) {
    if (p.hasBytes) {
      std::swprintf(piece, 64, L" %d %%", p.percent);
      text += piece;
    }
    const long long seconds = p.waited.count();
    std::swprintf(piece, 64, L" %lld:%02lld", seconds / 60, seconds % 60);
    // A wait before any stage has begun: the wait alone.
    if (text.empty()) return L"Waiting for " + p.waitingFor + piece;
    return text + L": waiting for " + p.waitingFor + piece;
  }
  if (!p.hasBytes || p.final) return text;
  std::swprintf(piece, 64, L"  %d%%", p.percent);
  text += piece;
  if (p.bytesPerSecond) {
    // Tenths by hand: the "%.1f" of a process whose locale the toolkit set
    // would write a decimal comma in some languages.
    const long long tenths = std::llround(*p.bytesPerSecond / 100.0);
    std::swprintf(piece, 64, L"  %lld.%lld kB/s", tenths / 10, tenths % 10);
    text += piece;
  }
  if (p.remaining) {
    const long long seconds = p.remaining->count();
    std::swprintf(piece, 64, L"  %lld:%02lld left", seconds / 60, seconds % 60);
    text += piece;
  }
  return text;
}

}  // namespace platform::ui
