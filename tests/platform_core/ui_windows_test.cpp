// The message core's windows on the test platform: what the shell relies on
// about classes, creation, destruction, the default close, the log pane, the
// shell's bar and full screen, timers, accelerators and the quit message.
#include <gmock/gmock.h>

#include <vector>

#include "platform/ui/core.h"
#include "resources/resource_ids.h"
#include "support/ui_fixture.h"

namespace {

using namespace uitest;
using ::testing::ElementsAre;

class UiWindows : public UiTest {};

TEST_F(UiWindows, SecondRegistrationOfAClassFails) {
  for (LPCWSTR name : {kMainClass, L"ui test MAIN"}) {
    WNDCLASSW c = {};
    c.lpfnWndProc = MainThunk;
    c.lpszClassName = name;
    SetLastError(0);
    EXPECT_EQ(RegisterClassW(&c), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  }
  HWND unknown = CreateWindowExW(0, L"no such class", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(UiWindows, CreateRunsWmCreateInsideTheCallThenSizesShowsAndFocuses) {
  bool returned = false;
  std::vector<UINT> seen;
  std::wstring nameInCreate;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    seen.push_back(m);
    if (m == WM_CREATE) {
      EXPECT_FALSE(returned);
      nameInCreate = reinterpret_cast<const CREATESTRUCTW*>(lp)->lpszName;
      EXPECT_TRUE(IsWindow(w));
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  HWND w = CreateWindowExW(0, kMainClass, L"Title", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  returned = true;
  ASSERT_TRUE(IsWindow(w));
  EXPECT_EQ(nameInCreate, L"Title");
  EXPECT_THAT(seen, ElementsAre(WM_CREATE, WM_SIZE, WM_ACTIVATE, WM_SETFOCUS));
  EXPECT_EQ(GetFocus(), w);
  EXPECT_EQ(FindWindowW(kMainClass, nullptr), w);
}

TEST_F(UiWindows, CreationFailsWhenWmCreateRefusesOrTheWindowDestroysItself) {
  struct Case {
    const char* what;
    bool destroySelf;
  };
  for (const Case& c : {Case{"WM_CREATE returns -1", false}, Case{"DestroyWindow inside WM_CREATE", true}}) {
    SCOPED_TRACE(c.what);
    int destroys = 0;
    MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m == WM_CREATE) {
        if (!c.destroySelf) return -1;
        DestroyWindow(w);
        return 0;
      }
      if (m == WM_DESTROY) ++destroys;
      return DefWindowProcW(w, m, wp, lp);
    };
    EXPECT_EQ(MakeMain(false), nullptr);
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(FindWindowW(kMainClass, nullptr), nullptr);
  }
}

TEST_F(UiWindows, DestroyRunsWmDestroyInsideAndTakesChildrenAndTimers) {
  HWND main = MakeMain();
  ASSERT_NE(main, nullptr);
  HWND pane = GetDlgItem(main, IDC_LOG_PANE);
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(SetTimer(main, 101, 1000, nullptr), 0u);
  bool inside = false;
  bool paneAliveInDestroy = false;
  bool done = false;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_DESTROY) {
      inside = !done;
      paneAliveInDestroy = IsWindow(GetDlgItem(w, IDC_LOG_PANE));  // children go after the parent's WM_DESTROY
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  EXPECT_TRUE(DestroyWindow(main));
  done = true;
  EXPECT_TRUE(inside);
  EXPECT_TRUE(paneAliveInDestroy);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(IsWindow(pane));
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(KillTimer(main, 101));
  EXPECT_EQ(SendMessageW(pane, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(L"x")), 0);
}

TEST_F(UiWindows, CloseTakesTheDefaultHandlingThatDestroys) {
  HWND main = MakeMain();
  int destroys = 0;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_DESTROY) ++destroys;
    return DefWindowProcW(w, m, wp, lp);
  };
  EXPECT_EQ(SendMessageW(main, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(destroys, 1);
  EXPECT_FALSE(IsWindow(main));
}

TEST_F(UiWindows, EditControlAppendsAtTheCaret) {
  HWND main = MakeMain();
  HWND pane = GetDlgItem(main, IDC_LOG_PANE);
  Append(main, L"Norvale\r\n");
  Append(main, L"...");
  SendMessageW(pane, EM_REPLACESEL, 0, 0);  // no text: nothing
  EXPECT_EQ(Pane(main), L"Norvale\r\n...");
  // A selection is replaced and the caret follows the inserted text.
  SendMessageW(pane, EM_SETSEL, 0, 7);
  Append(main, L"N");
  Append(main, L"!");
  EXPECT_EQ(Pane(main), L"N!\r\n...");
  SendMessageW(pane, EM_SETSEL, static_cast<WPARAM>(-1), 0);  // no selection: the caret stays
  Append(main, L"?");
  EXPECT_EQ(Pane(main), L"N!?\r\n...");
  WCHAR buffer[4] = {};
  EXPECT_EQ(SendMessageW(pane, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(buffer)), 3);
  EXPECT_STREQ(buffer, L"N!?");
  EXPECT_EQ(SendMessageW(pane, WM_GETTEXTLENGTH, 0, 0), 8);
}

// A kept head stays at the top through every cut: the bound drops whole lines
// after it, a renderer that drops its own lines after the head's keeps
// showing the same text, and a change inside the head ends it.
TEST_F(UiWindows, EditControlKeepsItsHeadAndDropsTheLinesAfterIt) {
  HWND main = MakeMain();
  HWND pane = GetDlgItem(main, IDC_LOG_PANE);
  const std::wstring head = L"Banner line 1\r\nBanner line 2\r\n";
  Append(main, (head + L"not yet a whole line").c_str());
  EXPECT_TRUE(KeepEditTextHead(pane));
  EXPECT_FALSE(KeepEditTextHead(main));  // not an edit control
  Append(main, L"\r\n");
  const std::wstring line(120, L'r');
  platform::ui::EditText seen = platform::ui::ReadEditText(pane, 0, 0);
  std::wstring shown = seen.text;
  std::uint64_t shownDropped = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1000; ++i) Append(main, (std::to_wstring(i) + line + L"\r\n").c_str());
    seen = platform::ui::ReadEditText(pane, seen.length, seen.generation);
    ASSERT_FALSE(seen.reset);
    EXPECT_EQ(seen.headLines, 2u);
    // As the Qt pane does: skip the head's lines, drop the ones after them.
    std::size_t from = 0;
    for (std::uint64_t l = 0; l < seen.headLines; ++l) from = shown.find(L'\n', from) + 1;
    std::size_t to = from;
    for (; shownDropped < seen.droppedLines; ++shownDropped) to = shown.find(L'\n', to) + 1;
    shown.erase(from, to - from);
    shown += seen.text;
  }
  const std::wstring text = Pane(main);
  EXPECT_LE(text.size(), platform::ui::kEditTextLimit);
  EXPECT_GT(seen.droppedLines, 0u);
  ASSERT_TRUE(text.starts_with(head));
  // Whole lines after it: a numbered report line.
  const std::wstring after = text.substr(head.size(), text.find(L'\n', head.size()) + 1 - head.size());
  EXPECT_TRUE(after.ends_with(line + L"\r\n")) << after.size();
  EXPECT_NE(after[0], L'r');
  EXPECT_EQ(shown, text);
  // A renderer that fell into the cut reads the whole text again.
  EXPECT_TRUE(platform::ui::ReadEditText(pane, head.size() + 1, seen.generation).reset);
  // Replacing the text ends the head: the next cut starts at the top.
  SendMessageW(pane, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"new\r\n"));
  EXPECT_EQ(platform::ui::ReadEditText(pane, 0, 0).headLines, 0u);
}

// The pane keeps the last kEditTextLimit characters, whole lines, and a
// renderer that reads from where it was keeps seeing a consistent text.
TEST_F(UiWindows, EditControlKeepsTheLastLinesWithinItsBound) {
  HWND main = MakeMain();
  HWND pane = GetDlgItem(main, IDC_LOG_PANE);
  const std::wstring line(99, L'x');  // 101 characters with "\r\n"
  const auto numbered = [&line](int n) { return std::to_wstring(n) + L":" + line + L"\r\n"; };
  platform::ui::EditText seen = platform::ui::ReadEditText(pane, 0, 0);
  std::wstring shown = seen.text;  // what a renderer shows, dropping lines as told
  std::uint64_t shownDropped = 0;
  int last = 0;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 1000; ++i) Append(main, numbered(++last).c_str());
    seen = platform::ui::ReadEditText(pane, seen.length, seen.generation);
    ASSERT_FALSE(seen.reset);
    std::size_t cut = 0;
    for (; shownDropped < seen.droppedLines; ++shownDropped) cut = shown.find(L'\n', cut) + 1;
    shown.erase(0, cut);
    shown += seen.text;
  }
  const std::wstring text = Pane(main);
  EXPECT_LE(text.size(), platform::ui::kEditTextLimit);
  EXPECT_GT(text.size(), platform::ui::kEditTextLimit / 2);
  // Whole lines from the top: the first is a complete numbered line.
  EXPECT_NE(text.find(L":"), std::wstring::npos);
  const int first = std::stoi(text.substr(0, text.find(L':')));
  EXPECT_EQ(text.substr(0, numbered(first).size()), numbered(first));
  EXPECT_TRUE(text.ends_with(numbered(last)));
  EXPECT_EQ(shown, text);
  EXPECT_EQ(SendMessageW(pane, WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(text.size()));
  // The caret stays at the end: the next append goes there.
  Append(main, L"end");
  EXPECT_TRUE(Pane(main).ends_with(numbered(last) + L"end"));
  // A renderer that fell behind the cut reads the whole text again.
  EXPECT_TRUE(platform::ui::ReadEditText(pane, 0, seen.generation).reset);
}

TEST_F(UiWindows, MenuBarIsChildFourAndFullScreenPlacesThePaneBelowIt) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::vector<std::pair<int, int>> sizes;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_SIZE) sizes.emplace_back(LOWORD(static_cast<WPARAM>(lp)), HIWORD(static_cast<WPARAM>(lp)));
    return DefWindowProcW(w, m, wp, lp);
  };
  HWND main = MakeMain();
  SHMENUBARINFO bar = {};
  bar.cbSize = 36;
  bar.hwndParent = main;
  bar.nToolBarId = IDR_MENUBAR;
  bar.hInstRes = instance;
  ASSERT_TRUE(SHCreateMenuBar(&bar));
  EXPECT_EQ(bar.hwndMB, GetDlgItem(main, 4));
  EXPECT_EQ(CommandBar_Height(bar.hwndMB), 26);
  EXPECT_EQ(CommandBar_Height(nullptr), 0);
  EXPECT_EQ(CommandBar_Height(GetDlgItem(main, IDC_LOG_PANE)), 0);

  SHMENUBARINFO missing = bar;
  missing.nToolBarId = 999;
  EXPECT_FALSE(SHCreateMenuBar(&missing));

  sizes.clear();
  SHINITDLGINFO full = {SHIDIM_FLAGS, main, SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN};
  EXPECT_TRUE(SHInitDialog(&full));
  RECT client = {};
  ASSERT_TRUE(GetClientRect(main, &client));
  EXPECT_EQ(client.right, 240);
  EXPECT_EQ(client.bottom, 320);
  EXPECT_THAT(sizes, ElementsAre(std::pair<int, int>(240, 320)));

  // The shell's layout: the pane below the bar, the rest of the client area.
  HWND pane = GetDlgItem(main, IDC_LOG_PANE);
  const int top = CommandBar_Height(GetDlgItem(main, 4));
  EXPECT_TRUE(SetWindowPos(pane, nullptr, 0, top, client.right, client.bottom - top, SWP_NOZORDER));
  RECT paneRect = {};
  GetClientRect(pane, &paneRect);
  EXPECT_EQ(paneRect.right, 240);
  EXPECT_EQ(paneRect.bottom, 294);
}

TEST_F(UiWindows, NoAcceleratorTableMeansNothingIsTranslated) {
  HWND main = MakeMain();
  HACCEL table = LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(3));
  EXPECT_EQ(table, nullptr);
  MSG msg = {main, WM_KEYDOWN, 'Q', 0, 0, {0, 0}};
  EXPECT_EQ(TranslateAcceleratorW(main, table, &msg), 0);
}

TEST_F(UiWindows, TimersTickWithTheirIdsUntilKilledOrTheWindowGoes) {
  SetScale(50);
  HWND main = MakeMain(false);
  std::vector<WPARAM> ticks;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_TIMER) ticks.push_back(wp);
    return DefWindowProcW(w, m, wp, lp);
  };
  ASSERT_EQ(SetTimer(main, 101, 1000, nullptr), 101u);
  ASSERT_EQ(SetTimer(main, 100, 10000, nullptr), 100u);
  const auto count = [&](WPARAM id) { return std::count(ticks.begin(), ticks.end(), id); };
  ASSERT_TRUE(Pump([&] { return count(100) >= 1; }));
  EXPECT_GE(count(101), 5);  // ten periods of 101 in one of 100, give or take one tick

  EXPECT_TRUE(KillTimer(main, 101));
  EXPECT_FALSE(KillTimer(main, 101));
  ticks.clear();
  ASSERT_TRUE(Pump([&] { return count(100) >= 1; }));
  EXPECT_EQ(count(101), 0);

  // Setting an id again restarts it with the new period.
  ASSERT_EQ(SetTimer(main, 100, 500, nullptr), 100u);
  ticks.clear();
  ASSERT_TRUE(Pump([&] { return count(100) >= 3; }, std::chrono::seconds(5)));

  DestroyWindow(main);
  EXPECT_EQ(SetTimer(main, 100, 500, nullptr), 0u);
}

TEST_F(UiWindows, QuitComesAfterThePostedMessagesWithItsCode) {
  HWND main = MakeMain(false);
  PostMessageW(main, WM_USER + 1, 7, 8);
  PostQuitMessage(16);
  MSG msg = {};
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 16u);
}

TEST_F(UiWindows, ForegroundAndKeepAwakeCallsAreRecorded) {
  HWND main = MakeMain();
  const auto withOwned = reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(main) | 1u);
  EXPECT_TRUE(SetForegroundWindow(withOwned));
  EXPECT_TRUE(SetForegroundWindow(main));
  EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(0x4444)));
  const auto calls = platform::test::ForegroundCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].window, main);
  EXPECT_TRUE(calls[0].withOwnedWindows);
  EXPECT_FALSE(calls[1].withOwnedWindows);

  SystemIdleTimerReset();
  keybd_event(0x15, 0, KEYEVENTF_KEYUP | KEYEVENTF_SILENT, 0);
  EXPECT_EQ(platform::test::IdleTimerResets(), 1);
  const auto keys = platform::test::KeyEvents();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].virtualKey, 0x15);
  EXPECT_EQ(keys[0].flags, 6u);

  SHACTIVATEINFO info = {sizeof info};
  EXPECT_TRUE(SHHandleWMActivate(main, WA_ACTIVE, 0, &info, 0));
  EXPECT_EQ(info.fActive, 1u);
  EXPECT_TRUE(SHHandleWMSettingChange(main, 0, 0, &info));
  INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
  EXPECT_TRUE(InitCommonControlsEx(&controls));
}

}  // namespace
