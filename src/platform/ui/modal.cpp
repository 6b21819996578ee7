// Message boxes and modal dialogs.
//
// The renderer shows a box and reports the answer later, from any thread
// (AnswerMessageBox). A caller on a thread that has windows meanwhile runs a
// modal loop, so its windows' timers, posted messages and incoming sends go on;
// a caller without windows (a worker) just waits, and only it stands still. A
// WM_QUIT that reaches the modal loop ends the box with 0 (dismissed) and is
// posted again for the loop outside.
//
// A dialog from a template is a window of the dialog manager's class with
// controls made from the template's items; its procedure gets WM_INITDIALOG and
// then every message the modal loop dispatches to it, until EndDialog.
#include <algorithm>

#include "platform/core/fault.h"
#include "platform/errors.h"
#include "platform/ui/state.h"

namespace platform::ui {

using namespace detail;

void AnswerMessageBox(std::uint64_t id, int result) {
  Core& core = TheCore();
  Lock lock(core.mutex);
  auto it = core.boxes.find(id);
  if (it == core.boxes.end() || it->second->answered) return;
  it->second->answered = true;
  it->second->result = result;
  Wake(*it->second->queue);
}

}  // namespace platform::ui

using namespace platform::ui;
using namespace platform::ui::detail;
using platform::FaultInjected;

namespace {

// A dialog unit is a quarter of the dialog font's average character width and
// an eighth of its height. The core's rectangles use nominal base units of 6 by
// 13 pixels; renderers size a dialog from its template with their own font.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

int DluToX(short v) { return v * kBaseUnitX / 4; }
int DluToY(short v) { return v * kBaseUnitY / 8; }

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (FaultInjected("MessageBoxW")) return 0;
  Core& core = TheCore();
  auto box = std::make_shared<BoxState>();
  BoxRequest request;
  {
    Lock lock(core.mutex);
    auto q = MyQueue(lock);
    box->id = core.nextBox++;
    box->queue = q;
    core.boxes.emplace(box->id, box);
    request.id = box->id;
    request.owner = reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(owner) & ~std::uintptr_t{1});
    request.thread = std::this_thread::get_id();
    request.modal = q->windows > 0;
    request.text = text != nullptr ? text : L"";
    request.caption = caption != nullptr ? caption : L"Error";
    request.type = type;
  }
  Renderer& renderer = TheRenderer();
  renderer.ShowMessageBox(request);
  if (request.modal) {
    RunModalLoop([&box] { return box->answered; });
  } else {
    Lock lock(core.mutex);
    WaitServingSends(
        lock, [&box] { return box->answered; }, std::nullopt);
  }
  bool cancelled = false;
  int result = 0;
  {
    Lock lock(core.mutex);
    if (!box->answered) {
      box->answered = true;
      box->result = 0;
      cancelled = true;
    }
    result = box->result;
    core.boxes.erase(box->id);
  }
  if (cancelled) renderer.CancelMessageBox(box->id);
  return result;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC dialogProc,
                                LPARAM initParam) {
  if (FaultInjected("DialogBoxIndirectParamW")) return -1;
  if (dialogTemplate == nullptr || dialogProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const DialogTemplate& t = *dialogTemplate;
  CreateArgs args;
  args.exStyle = t.exStyle;
  args.className = L"dialog";
  args.windowName = t.title;
  args.style = t.style & ~(WS_CHILD | WS_VISIBLE);
  args.x = DluToX(t.x);
  args.y = DluToY(t.y);
  args.width = DluToX(t.cx);
  args.height = DluToY(t.cy);
  args.parent = owner;
  args.instance = instance;
  // The dialog procedure is attached after the window exists and gets no
  // WM_CREATE, as the dialog manager does it.
  HWND dialog = Create(args);
  if (dialog == nullptr) return -1;
  HWND firstControl = nullptr;
  for (WORD i = 0; i < t.itemCount && t.items != nullptr; ++i) {
    const DialogItemTemplate& item = t.items[i];
    CreateArgs control;
    control.exStyle = item.exStyle;
    control.className = item.className != nullptr ? item.className : L"static";
    control.windowName = item.text;
    control.style = item.style | WS_CHILD;
    control.x = DluToX(item.x);
    control.y = DluToY(item.y);
    control.width = DluToX(item.cx);
    control.height = DluToY(item.cy);
    control.parent = dialog;
    control.menu = reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(static_cast<short>(item.id)));
    control.instance = instance;
    HWND h = Create(control);
    if (h == nullptr) {
      control.className = L"static";  // a class we do not know shows as text
      h = Create(control);
    }
    if (firstControl == nullptr) firstControl = h;
  }
  {
    Lock lock(TheCore().mutex);
    if (auto win = Find(dialog)) win->dialogProc = dialogProc;
  }
  // TRUE from WM_INITDIALOG asks for the focus on the first control.
  if (dialogProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstControl), initParam) != FALSE &&
      firstControl != nullptr && IsWindow(firstControl))
    SetFocus(firstControl);
  bool ended = false;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(dialog);
    ended = !win || win->dialogEnded;
    if (win) win->visible = !ended;
  }
  if (!ended) TheRenderer().ShowDialog(dialog, t);
  RunModalLoop([dialog] {
    auto win = Find(dialog);
    return !win || win->dialogEnded;
  });
  INT_PTR result = 0;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(dialog);
    // Without EndDialog (the program quits, the owner went) the result is 0.
    if (win && win->dialogEnded) result = win->dialogResult;
  }
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  Lock lock(TheCore().mutex);
  auto win = Find(dialog);
  if (!win || win->kind != Kind::Dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!win->dialogEnded) {
    win->dialogEnded = true;
    win->dialogResult = result;
  }
  Wake(*win->queue);
  return TRUE;
}
