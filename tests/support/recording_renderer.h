// The tests' recording renderer: it keeps every pane append (with the time it
// came) and lets a test wait until what it expects holds, instead of sleeping.
//
// Every call goes on to `inner` (the build's renderer) when there is one, and
// wakes the waiters after it has gone on. Without an inner renderer a message
// box is answered IDOK at once and a dialog is left alone, so a test runs with
// nobody at the screen. The suites' renderers derive from this one and add
// what they alone look at (boxes, focus, progress); they record under mutex_
// and call Changed() once the record is made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/core.h"
#include "platform/ui/renderer.h"

namespace test_support {

class RecordingRenderer : public platform::ui::Renderer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Append {
    std::wstring text;
    Clock::time_point at;
  };

  RecordingRenderer(const char* name, platform::ui::Renderer* inner) : name_(name), inner_(inner) {}

  const char* Name() const override { return name_; }
  platform::ui::ScreenSize Screen() override { return inner_ ? inner_->Screen() : Renderer::Screen(); }
  int CommandBarHeight() override { return inner_ ? inner_->CommandBarHeight() : Renderer::CommandBarHeight(); }
  void WindowCreated(HWND w) override {
    Forward([&](Renderer& r) { r.WindowCreated(w); });
  }
  void WindowShown(HWND w, bool visible) override {
    Forward([&](Renderer& r) { r.WindowShown(w, visible); });
  }
  void WindowMoved(HWND w) override {
    Forward([&](Renderer& r) { r.WindowMoved(w); });
  }
  void WindowDestroyed(HWND w) override {
    Forward([&](Renderer& r) { r.WindowDestroyed(w); });
  }
  void TextReplaced(HWND w, std::size_t start, std::size_t removed, const std::wstring& inserted) override {
    if (inner_) inner_->TextReplaced(w, start, removed, inserted);
    {
      std::lock_guard lock(mutex_);
      appends_.push_back({inserted, Clock::now()});
      transcript_ += inserted;
    }
    Changed();
  }
  void FocusChanged(HWND w) override {
    Forward([&](Renderer& r) { r.FocusChanged(w); });
  }
  void ShellDialog(HWND w, bool fullScreen, bool doneButton) override {
    Forward([&](Renderer& r) { r.ShellDialog(w, fullScreen, doneButton); });
  }
  void CommandBarCreated(HWND parent, HWND bar) override {
    Forward([&](Renderer& r) { r.CommandBarCreated(parent, bar); });
  }
  void ShowMessageBox(const platform::ui::BoxRequest& request) override {
    if (inner_) {
      inner_->ShowMessageBox(request);
    } else {
      platform::ui::AnswerMessageBox(request.id, IDOK);
    }
    Changed();
  }
  void CancelMessageBox(std::uint64_t id) override {
    Forward([&](Renderer& r) { r.CancelMessageBox(id); });
  }
  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    Forward([&](Renderer& r) { r.ShowDialog(dialog, t); });
  }
  void CommandHandled(HWND w, WORD command, LRESULT result) override {
    Forward([&](Renderer& r) { r.CommandHandled(w, command, result); });
  }
  void Raise(HWND w, bool owned) override {
    Forward([&](Renderer& r) { r.Raise(w, owned); });
  }
  void KeepAwake() override {
    Forward([](Renderer& r) { r.KeepAwake(); });
  }
  void ProgressChanged(HWND w, const platform::ui::TaskProgress& progress) override {
    Forward([&](Renderer& r) { r.ProgressChanged(w, progress); });
  }

  // Each pane append so far, its text alone or with the time it came, and
  // everything appended as one text.
  std::vector<std::wstring> Appends() const {
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> texts;
    texts.reserve(appends_.size());
    for (const Append& a : appends_) texts.push_back(a.text);
    return texts;
  }
  std::vector<Append> TimedAppends() const {
    std::lock_guard lock(mutex_);
    return appends_;
  }
  std::wstring Transcript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
  }

  // Wakes the waiters: something may have changed.
  void Changed() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // Waits until `done()` holds, looking again after every event; false when
  // the limit passed first. `done` runs without this renderer's lock, so it may
  // ask the platform (or this renderer) anything.
  bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(10)) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = generation_;
      }
      if (done()) return true;
      bool changed = false;
      {
        std::unique_lock lock(mutex_);
        changed = changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
      }
      // The last look runs without the lock too: `done` may read this renderer.
      if (!changed) return done();
    }
  }

 protected:
  // Guards this class's records and those of the classes derived from it.
  mutable std::mutex mutex_;

 private:
  // The call on the inner renderer, if any; then the waiters look again.
  template <typename Call>
  void Forward(Call call) {
    if (inner_) call(*inner_);
    Changed();
  }

  const char* const name_;
  platform::ui::Renderer* const inner_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::vector<Append> appends_;
  std::wstring transcript_;
};

}  // namespace test_support
