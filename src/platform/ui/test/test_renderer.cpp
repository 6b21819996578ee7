// The scripted renderer of the test build: it shows nothing, records every
// message box and dialog, and answers them by the rules a test sets (at once
// by default); of the task progress it keeps the latest state and the order of
// the stages. The clock scale and the channel directory of the test build
// are set here too.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/channel/channel.h"
#include "platform/test/test_platform.h"
#include "platform/ui/clock.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test/test_ui.h"

namespace platform::test {
namespace {

// Everything the tests read or set here, guarded by `mutex`, with `changed` notified after new
// boxes, answers, dialogs and progress. `boxes` and `boxIds` run in parallel: entry i of one
// belongs to entry i of the other, so both are pushed and cleared together under one lock.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  BoxRule boxRule;
  DialogRule dialogRule;
  std::vector<BoxRecord> boxes;
  std::vector<std::uint64_t> boxIds;  // the core's id of each box
  std::vector<DialogRecord> dialogs;
  std::optional<std::filesystem::path> channelDir;
  std::optional<ProgressRecord> latestProgress;
  std::vector<std::wstring> progressStages;
  std::vector<std::wstring> progressTexts;
};

Script& TheScript() {
  static Script script;
  return script;
}

class TestRenderer final : public ui::Renderer {
 public:
  const char* Name() const override { return "test"; }

  // Records the box, asks the rule, then passes the answer on. A rule that returns no value leaves
  // the box open until AnswerMessageBox or CancelMessageBox settles it.
  void ShowMessageBox(const ui::BoxRequest& request) override {
    Script& s = TheScript();
    std::optional<int> answer;
    std::size_t index = 0;
    {
      std::unique_lock lock(s.mutex);
      s.boxes.push_back(
          {request.owner, request.thread, request.modal, request.text, request.caption, request.type, std::nullopt});
      s.boxIds.push_back(request.id);
      // An index is kept, not a reference: other threads may push boxes while the lock is released
      // below, and growth of the vector would leave a reference dangling.
      index = s.boxes.size() - 1;
      // Rule and record are copied so that the rule can run unlocked. It may then call
      // MessageBoxes or SetBoxRule itself, which would deadlock on this mutex if it were still
      // held.
      BoxRule rule = s.boxRule;
      const BoxRecord record = s.boxes.back();
      lock.unlock();
      answer = rule ? rule(record) : std::optional<int>(IDOK);
      lock.lock();
      if (answer) s.boxes[index].answer = answer;
      s.changed.notify_all();
    }
    // The core is told last, with the script's mutex free and the answer already on record.
    if (answer) ui::AnswerMessageBox(request.id, *answer);
  }

  // Ends a box with answer 0, but keeps an answer that was given earlier. Once the 0 is stored,
  // AnswerMessageBox returns false for that box.
  void CancelMessageBox(std::uint64_t id) override {
    Script& s = TheScript();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < s.boxIds.size(); ++i)
      if (s.boxIds[i] == id && !s.boxes[i].answer) s.boxes[i].answer = 0;
    s.changed.notify_all();
  }

  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    Script& s = TheScript();
    // Built before the script's mutex is taken, because InfoOf, ChildrenOf and WindowText each
    // lock the core's mutex. InfoOf's `parent` is the owner here, as a dialog that is no child
    // reports its owner there.
    DialogRecord record{dialog,
                        ui::InfoOf(dialog) ? ui::InfoOf(dialog)->parent : nullptr,
                        std::this_thread::get_id(),
                        t.title != nullptr ? t.title : L"",
                        t.cx,
                        t.cy,
                        t.faceName != nullptr ? t.faceName : L"",
                        t.pointSize,
                        {},
                        std::nullopt};
    for (HWND control : ui::ChildrenOf(dialog)) record.texts.push_back(ui::WindowText(control));
    std::optional<int> command;
    {
      std::unique_lock lock(s.mutex);
      DialogRule rule = s.dialogRule;
      lock.unlock();
      command = rule ? rule(record) : std::optional<int>(IDOK);
      lock.lock();
      record.command = command;
      // Unlike a box, a dialog is recorded only after its rule has returned, so Dialogs() called
      // from inside the rule does not list it yet, and the index follows the order in which the
      // rules finished.
      s.dialogs.push_back(record);
      s.changed.notify_all();
    }
    // Posted, not sent: the dialog handles the command when its thread next takes messages, after
    // this call has returned.
    if (command) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(*command), 0), 0);
  }

  void ProgressChanged(HWND window, const ui::TaskProgress& p) override {
    Script& s = TheScript();
    std::lock_guard lock(s.mutex);
    // A run ends when the stage or the active flag changes. Notifications "Copy", "Copy", "Check",
    // then a clear give the stages "Copy", "Check" and an empty text.
    const bool newRun = !s.latestProgress || s.latestProgress->active != p.active || s.latestProgress->stage != p.stage;
    if (newRun) s.progressStages.push_back(p.active ? p.stage : std::wstring());
    const std::wstring text = p.active ? ui::ProgressText(p) : std::wstring();
    // Compared with the last line only, so a line that comes back after a different one is listed
    // again.
    if (s.progressTexts.empty() || s.progressTexts.back() != text) s.progressTexts.push_back(text);
    // `text` holds ProgressText's line even for a clear, while `progressTexts` gets an empty text
    // for it.
    s.latestProgress = ProgressRecord{window,    p.active,         p.stage,     p.hasBytes,          p.done, p.total,
                                      p.percent, p.bytesPerSecond, p.remaining, ui::ProgressText(p), p.final};
    s.changed.notify_all();
  }
};

TestRenderer& TheTestRenderer() {
  static TestRenderer renderer;
  return renderer;
}

// Registered with the test platform's Reset when this file is linked in (it
// always is: the core asks for DefaultRenderer).
const bool kResetHooked = [] {
  OnReset([] { ResetUi(); });
  return true;
}();

}  // namespace

void SetClockScale(double scale) { ui::clock::SetScale(scale); }

// An edit control answers for itself. Otherwise the direct children are searched without stopping
// at the first match, so of several edits with id 5 the last created counts; without one the text
// is empty.
std::wstring PaneText(HWND window) {
  if (auto info = ui::InfoOf(window); info && info->isEdit) return ui::WindowText(window);
  HWND pane = nullptr;
  for (HWND child : ui::ChildrenOf(window)) {
    auto info = ui::InfoOf(child);
    if (info && info->isEdit && info->childId == 5) pane = child;
  }
  return pane != nullptr ? ui::WindowText(pane) : std::wstring();
}

// Applies to boxes opened from now on. An empty rule restores the default answer, IDOK.
void SetBoxRule(BoxRule rule) {
  std::lock_guard lock(TheScript().mutex);
  TheScript().boxRule = std::move(rule);
}

std::vector<BoxRecord> MessageBoxes() {
  std::lock_guard lock(TheScript().mutex);
  return TheScript().boxes;
}

// Counts all boxes since the reset, answered or not, so it returns at once when enough have opened
// already. The limit is real time, which SetClockScale does not change.
bool WaitForMessageBoxes(std::size_t count, std::chrono::milliseconds limit) {
  Script& s = TheScript();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.boxes.size() >= count; });
}

bool AnswerMessageBox(std::size_t index, int result) {
  Script& s = TheScript();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s.mutex);
    // Check and store happen under one lock, so of two threads answering the same box only one
    // gets true and reaches the core.
    if (index >= s.boxes.size() || s.boxes[index].answer) return false;
    s.boxes[index].answer = result;
    id = s.boxIds[index];
    s.changed.notify_all();
  }
  ui::AnswerMessageBox(id, result);
  return true;
}

void SetDialogRule(DialogRule rule) {
  std::lock_guard lock(TheScript().mutex);
  TheScript().dialogRule = std::move(rule);
}

std::vector<DialogRecord> Dialogs() {
  std::lock_guard lock(TheScript().mutex);
  return TheScript().dialogs;
}

bool WaitForDialogs(std::size_t count, std::chrono::milliseconds limit) {
  Script& s = TheScript();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.dialogs.size() >= count; });
}

// Unlike a box, a dialog can be given commands repeatedly; the record keeps the latest. False
// means there is no such dialog or the post failed.
bool CommandDialog(std::size_t index, int command) {
  HWND dialog = nullptr;
  {
    std::lock_guard lock(TheScript().mutex);
    if (index >= TheScript().dialogs.size()) return false;
    TheScript().dialogs[index].command = command;
    dialog = TheScript().dialogs[index].dialog;
  }
  return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(command), 0), 0) != FALSE;
}

std::vector<ForegroundRecord> ForegroundCalls() {
  std::vector<ForegroundRecord> out;
  for (const auto& f : ui::Records().foregrounds) out.push_back({f.window, f.withOwnedWindows, f.remote});
  return out;
}

int IdleTimerResets() { return ui::Records().idleTimerResets; }

std::vector<KeyEventRecord> KeyEvents() {
  std::vector<KeyEventRecord> out;
  for (const auto& k : ui::Records().keyEvents) out.push_back({k.virtualKey, k.scanCode, k.flags, k.extraInfo});
  return out;
}

int ActivateCalls() { return ui::Records().activateCalls; }
int SettingChangeCalls() { return ui::Records().settingChangeCalls; }
int InitCommonControlsCalls() { return ui::Records().initCommonControlsCalls; }

// Only stores the path. It is checked each time ChannelDirectory is asked, so a bad directory
// shows up there as no channel.
void UseChannelDirectory(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(TheScript().mutex);
  TheScript().channelDir = std::move(dir);
}

std::optional<ProgressRecord> LatestProgress() {
  std::lock_guard lock(TheScript().mutex);
  return TheScript().latestProgress;
}

std::vector<std::wstring> ProgressStages() {
  std::lock_guard lock(TheScript().mutex);
  return TheScript().progressStages;
}

std::vector<std::wstring> ProgressTexts() {
  std::lock_guard lock(TheScript().mutex);
  return TheScript().progressTexts;
}

// The core is reset before the script's mutex is taken, since a renderer method called on the way
// would lock it too. The records are cleared last, which also removes whatever such calls added.
void ResetUi() {
  (void)kResetHooked;
  ui::ResetCore();
  ui::ForgetTaskProgress();
  ui::clock::SetScale(1.0);
  Script& s = TheScript();
  std::lock_guard lock(s.mutex);
  s.boxRule = nullptr;
  s.dialogRule = nullptr;
  s.boxes.clear();
  s.boxIds.clear();
  s.dialogs.clear();
  s.channelDir.reset();
  s.latestProgress.reset();
  s.progressStages.clear();
  s.progressTexts.clear();
}

}  // namespace platform::test

namespace platform::ui {

// What TheRenderer falls back on while the core has no renderer set.
Renderer& DefaultRenderer() { return test::TheTestRenderer(); }

std::optional<std::string> ChannelDirectory() {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(test::TheScript().mutex);
    dir = test::TheScript().channelDir;
  }
  if (!dir) return std::nullopt;
  // An empty result from PrepareDirectory means the directory can be used; anything else turns the
  // channel off. The path was copied first, so the file system is touched without the mutex.
  if (!channel::PrepareDirectory(dir->string(), ::geteuid()).empty()) return std::nullopt;
  return dir->string();
}

}  // namespace platform::ui
