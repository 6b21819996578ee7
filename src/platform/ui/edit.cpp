// The built-in "edit" control, the log pane: its text, selection and caret are
// kept here in the core, so an append (EM_REPLACESEL) never waits for a
// renderer; renderers are told what changed (TextReplaced) and read the text
// appended since they last looked (ReadEditText). The text is bounded by
// kEditTextLimit: whole lines go from the top, after a head that
// KeepEditTextHead keeps there (the log pane's banner).
#include <algorithm>
#include <cstdint>

#include "platform/ui/state.h"

namespace platform::ui::detail {
namespace {

// The bound on an edit control's text: past kEditTextLimit, whole lines go
// from just after the kept head (the top itself without one); a last line
// longer than the rest of the room is cut as well. Returns how many
// characters went.
std::size_t DropTop(Window& win) {
  if (win.text.size() <= kEditTextLimit) return 0;
  // A head that would leave no room is no head: the bound must hold.
  if (win.head > kEditTextLimit / 2) {
    win.head = 0;
    win.headLines = 0;
  }
  const std::size_t from = win.head;
  const std::size_t excess = win.text.size() - kEditTextLimit / 8 * 7;
  const std::size_t lineEnd = win.text.find(L'\n', from + excess - 1);
  const std::size_t cut = lineEnd == std::wstring::npos ? excess : lineEnd + 1 - from;
  const auto first = win.text.begin() + static_cast<std::ptrdiff_t>(from);
  win.droppedLines += static_cast<std::uint64_t>(std::count(first, first + static_cast<std::ptrdiff_t>(cut), L'\n'));
  win.text.erase(from, cut);
  win.dropped += cut;
  const auto shift = [from, cut](std::size_t& at) {
    if (at > from) at = at - std::min(at - from, cut);
  };
  shift(win.selStart);
  shift(win.selEnd);
  return cut;
}

}  // namespace

LRESULT EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Core& core = TheCore();
  switch (message) {
    case EM_REPLACESEL:
    case WM_SETTEXT: {
      const std::wstring inserted = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
      std::size_t start = 0;
      std::size_t removed = 0;
      {
        Lock lock(core.mutex);
        auto win = Find(window);
        if (!win) return 0;
        const std::size_t length = win->text.size();
        if (message == EM_REPLACESEL) {
          start = std::min({win->selStart, win->selEnd, length});
          removed = std::min(std::max(win->selStart, win->selEnd), length) - start;
        } else {
          removed = length;
        }
        // Only a change that is not an append at the end makes renderers read
        // the whole text again.
        if (removed != 0 || start != length) ++win->generation;
        // A change inside the head ends it: what stays on top is no longer what was kept.
        if (start < win->head) {
          win->head = 0;
          win->headLines = 0;
        }
        win->text.replace(start, removed, inserted);
        win->selStart = win->selEnd = message == EM_REPLACESEL ? start + inserted.size() : 0;
        start -= std::min(start, DropTop(*win));
      }
      TheRenderer().TextReplaced(window, start, removed, inserted);
      return message == WM_SETTEXT ? TRUE : 0;
    }
    case EM_SETSEL: {
      Lock lock(core.mutex);
      auto win = Find(window);
      if (!win) return 0;
      const auto length = static_cast<std::ptrdiff_t>(win->text.size());
      const auto from = static_cast<std::ptrdiff_t>(static_cast<std::intptr_t>(wParam));
      const auto to = static_cast<std::ptrdiff_t>(lParam);
      if (from == -1) {  // no selection: keep the caret where it is
        win->selStart = win->selEnd;
        return 0;
      }
      const auto clamp = [length](std::ptrdiff_t v) {
        return static_cast<std::size_t>(v < 0 || v > length ? length : v);
      };
      win->selStart = clamp(from);
      win->selEnd = to == -1 ? static_cast<std::size_t>(length) : clamp(to);
      return 0;
    }
    case EM_GETSEL: {
      Lock lock(core.mutex);
      auto win = Find(window);
      if (!win) return 0;
      const auto lo = static_cast<DWORD>(std::min(win->selStart, win->selEnd));
      const auto hi = static_cast<DWORD>(std::max(win->selStart, win->selEnd));
      if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = lo;
      if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = hi;
      return static_cast<LRESULT>(MAKELPARAM(static_cast<WORD>(lo), static_cast<WORD>(hi)));
    }
    case WM_GETTEXT: {
      Lock lock(core.mutex);
      auto win = Find(window);
      return win ? static_cast<LRESULT>(CopyText(win->text, wParam, lParam)) : 0;
    }
    case WM_GETTEXTLENGTH: {
      Lock lock(core.mutex);
      auto win = Find(window);
      return win ? static_cast<LRESULT>(win->text.size()) : 0;
    }
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;

// ---- what renderers read ----------------------------------------------------

namespace platform::ui {

EditText ReadEditText(HWND edit, std::size_t from, std::uint64_t generation) {
  Lock lock(TheCore().mutex);
  EditText out;
  auto win = Find(edit);
  if (!win || win->kind != Kind::Edit) return out;
  out.length = win->dropped + win->text.size();
  out.generation = win->generation;
  out.droppedLines = win->droppedLines;
  out.headLines = win->headLines;
  // After a cut, positions from the head's end up to the cut's are gone.
  const bool inCut = win->dropped > 0 && from < win->head + win->dropped;
  if (win->generation != generation || from > out.length || inCut) {
    out.reset = true;
    out.text = win->text;
  } else {
    out.text = win->text.substr(from - win->dropped);
  }
  return out;
}

}  // namespace platform::ui

BOOL KeepEditTextHead(HWND edit) {
  Lock lock(TheCore().mutex);
  auto win = Find(edit);
  if (!win || win->kind != Kind::Edit) return FALSE;
  // Whole lines only: the head ends after its last line break.
  const std::size_t lineEnd = win->text.rfind(L'\n');
  const std::size_t head = lineEnd == std::wstring::npos ? 0 : lineEnd + 1;
  win->head = head;
  win->headLines = static_cast<std::uint64_t>(
      std::count(win->text.begin(), win->text.begin() + static_cast<std::ptrdiff_t>(head), L'\n'));
  return TRUE;
}
