// Threads and cross-thread sends on the test platform: appends from workers
// carried out on the window's thread one at a time while the worker waits;
// senders released when the window or its thread goes; the wait for threads
// that keeps carrying out their sends (what the bridge's stop needs); thread
// handles, priorities and the platform clock.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "support/ui_fixture.h"

namespace {

using namespace uitest;
using namespace std::chrono_literals;

class UiThreads : public UiTest {};

std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST_F(UiThreads, SendsFromWorkersRunOnTheWindowThreadWhileTheSenderWaits) {
  HWND main = MakeMain();
  const auto uiThread = std::this_thread::get_id();
  std::atomic<int> offThread{0};
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_USER) {
      if (std::this_thread::get_id() != uiThread) ++offThread;
      return static_cast<LRESULT>(wp) * 2;
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  constexpr int kWorkers = 4;
  constexpr int kLines = 40;
  std::atomic<int> notYetInPane{0};
  std::atomic<int> wrongResults{0};
  std::vector<std::unique_ptr<Thread>> workers;
  for (int k = 0; k < kWorkers; ++k) {
    workers.push_back(std::make_unique<Thread>([&, k]() -> DWORD {
      for (int i = 0; i < kLines; ++i) {
        const std::wstring line = L"worker " + std::to_wstring(k) + L" line " + std::to_wstring(i) + L"\r\n";
        Append(main, line.c_str());
        // The send returned, so the append is done.
        if (Pane(main).find(line) == std::wstring::npos) ++notYetInPane;
        if (SendMessageW(main, WM_USER, static_cast<WPARAM>(i), 0) != 2 * i) ++wrongResults;
      }
      return 0;
    }));
  }
  HANDLE handles[kWorkers];
  for (int k = 0; k < kWorkers; ++k) handles[k] = workers[k]->Handle();
  ASSERT_EQ(MsgWaitForThreads(kWorkers, handles, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(offThread.load(), 0);
  EXPECT_EQ(notYetInPane.load(), 0);
  EXPECT_EQ(wrongResults.load(), 0);

  // Every line whole, each worker's lines in their order.
  const auto lines = Lines(Pane(main));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWorkers * kLines));
  std::vector<int> next(kWorkers, 0);
  for (const auto& line : lines) {
    std::wistringstream in(line);
    std::wstring word1, word2;
    int k = -1, i = -1;
    in >> word1 >> k >> word2 >> i;
    ASSERT_EQ(word1, L"worker") << std::string(line.begin(), line.end());
    ASSERT_TRUE(k >= 0 && k < kWorkers);
    EXPECT_EQ(i, next[k]++);
  }
}

// A thread that has just carried out a send watches for the next one for a
// moment before it blocks; a send queued at the end of that moment must still
// wake it. The worker sends with gaps around that moment, to a thread that has
// no timer that could wake it by chance: one lost wake-up and the wait below
// runs out.
TEST_F(UiThreads, SendsQueuedJustAsTheWindowThreadBlocksAreCarriedOut) {
  HWND main = MakeMain(false);
  MainProc() = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    return m == WM_USER ? static_cast<LRESULT>(wp) + 1 : DefWindowProcW(w, m, wp, lp);
  };
  std::atomic<int> wrong{0};
  Thread worker([&]() -> DWORD {
    WPARAM n = 0;
    for (const int gapUs : {0, 2, 5, 10, 15, 18, 19, 20, 21, 22, 25, 30, 40, 45, 49, 50, 51, 55, 60, 80}) {
      for (int i = 0; i < 300; ++i, ++n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gapUs);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (SendMessageW(main, WM_USER, n, 0) != static_cast<LRESULT>(n) + 1) ++wrong;
      }
    }
    return 0;
  });
  HANDLE handle = worker.Handle();
  EXPECT_EQ(MsgWaitForThreads(1, &handle, 20000), WAIT_OBJECT_0) << "a send was left waiting";
  // Each new wait first carries out what is queued, so a lost wake-up cannot
  // leave the worker behind the test.
  while (MsgWaitForThreads(1, &handle, 100) != WAIT_OBJECT_0) {
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A sender that owns windows may be sent to while it waits: it carries such
// sends out, so two window threads that send to each other never deadlock.
TEST_F(UiThreads, ASenderThatOwnsWindowsCarriesOutSendsToThemWhileItWaits) {
  HWND main = MakeMain(false);
  const auto uiThread = std::this_thread::get_id();
  std::atomic<bool> ranOnUiThread{false};
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_USER + 1) {
      ranOnUiThread = std::this_thread::get_id() == uiThread;
      return 7;
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  std::promise<HWND> created;
  // The other window's procedure asks the main window before it answers.
  OtherProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_USER) return SendMessageW(main, WM_USER + 1, 0, 0) * 10;
    return DefWindowProcW(w, m, wp, lp);
  };
  std::atomic<bool> stop{false};
  Thread owner([&]() -> DWORD {
    HWND window = CreateWindowExW(0, kOtherClass, L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    created.set_value(window);
    MSG m{};
    while (!stop.load() && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(window);
    return 0;
  });
  const HWND other = created.get_future().get();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(SendMessageW(other, WM_USER, 0, 0), 70);
  EXPECT_TRUE(ranOnUiThread.load());
  stop = true;
  PostMessageW(other, WM_NULL, 0, 0);
  HANDLE handle = owner.Handle();
  EXPECT_EQ(MsgWaitForThreads(1, &handle, 10000), WAIT_OBJECT_0);
}

TEST_F(UiThreads, SenderIsReleasedWhenTheWindowOrItsThreadGoes) {
  struct Case {
    const char* what;
    bool destroyWindow;  // else the window's thread just ends
  };
  for (const Case& c : {Case{"window destroyed", true}, Case{"thread ended", false}}) {
    SCOPED_TRACE(c.what);
    std::promise<HWND> created;
    std::atomic<bool> procRan{false};
    std::promise<void> sending;
    std::promise<void> finish;
    auto finishFuture = finish.get_future();
    OtherProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m == WM_USER) procRan = true;
      return DefWindowProcW(w, m, wp, lp);
    };
    // The window's thread never takes messages: only its going can release the sender.
    Thread owner([&]() -> DWORD {
      HWND window = CreateWindowExW(0, kOtherClass, L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
      created.set_value(window);
      finishFuture.wait();
      if (c.destroyWindow) DestroyWindow(window);
      return 0;
    });
    const HWND window = created.get_future().get();
    ASSERT_NE(window, nullptr);
    std::atomic<LRESULT> result{-1};
    Thread sender([&]() -> DWORD {
      sending.set_value();
      result = SendMessageW(window, WM_USER, 0, 0);
      return 0;
    });
    sending.get_future().wait();
    EXPECT_EQ(WaitForSingleObject(sender.Handle(), 100), WAIT_TIMEOUT);  // it waits for the window's thread
    finish.set_value();
    EXPECT_EQ(WaitForSingleObject(sender.Handle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(procRan.load());
    EXPECT_EQ(WaitForSingleObject(owner.Handle(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(SendMessageW(window, WM_USER, 0, 0), 0);  // and later sends return at once
  }
}

// The bridge's stop: the user-interface thread waits for pumps that are in the
// middle of an append. A plain wait would never end; MsgWaitForThreads carries
// the appends out, so the pumps finish and end.
TEST_F(UiThreads, WaitForThreadsCarriesOutTheirSends) {
  HWND main = MakeMain();
  std::atomic<bool> running{true};
  std::latch started(2);
  auto pump = [&](const wchar_t* name) {
    return [&, name]() -> DWORD {
      started.count_down();
      while (running.load()) Append(main, L".");
      Append(main, name);  // the append after the stop, as a pump mid-chunk does
      return 0;
    };
  };
  Thread a(pump(L"[a done]"));
  Thread b(pump(L"[b done]"));
  started.wait();
  running = false;
  EXPECT_EQ(WaitForSingleObject(a.Handle(), 200), WAIT_TIMEOUT);
  const HANDLE both[] = {a.Handle(), b.Handle()};
  ASSERT_EQ(MsgWaitForThreads(2, both, 20000), WAIT_OBJECT_0);
  EXPECT_THAT(Pane(main), ::testing::HasSubstr(L"[a done]"));
  EXPECT_THAT(Pane(main), ::testing::HasSubstr(L"[b done]"));
  EXPECT_EQ(MsgWaitForThreads(2, both, 0), WAIT_OBJECT_0);
  const HANDLE bogus[] = {INVALID_HANDLE_VALUE};
  EXPECT_EQ(MsgWaitForThreads(1, bogus, 0), WAIT_FAILED);
}

TEST_F(UiThreads, ThreadHandleReportsStillActiveThenTheExitCode) {
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        static_cast<std::shared_future<void>*>(p)->wait();
        return 42;
      },
      &goFuture, 0, nullptr);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  go.set_value();
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(GetExitCodeThread(h, &code));  // the handle is gone, the record holds no thread
  EXPECT_FALSE(GetExitCodeThread(INVALID_HANDLE_VALUE, &code));
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
}

TEST_F(UiThreads, ClosingTheHandleOfARunningThreadLeavesItRunning) {
  struct Shared {
    std::promise<void> go;
    std::promise<int> finished;
  } shared;
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->go.get_future().wait();
        s->finished.set_value(7);
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(h, nullptr);
  const std::size_t before = platform::test::OpenHandles();
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(platform::test::OpenHandles(), before - 1);
  shared.go.set_value();
  auto finished = shared.finished.get_future();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(finished.get(), 7);
}

TEST_F(UiThreads, ThreadCreationFailureGivesNullAndTheError) {
  platform::test::FailCall("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateThread(
                nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(UiThreads, PrioritiesInTheHandheldsNumberingAreAccepted) {
  std::vector<BOOL> results;
  Thread t([&]() -> DWORD {
    for (int p :
         {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL, 8, -1})
      results.push_back(SetThreadPriority(GetCurrentThread(), p));
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(t.Handle(), 10000), WAIT_OBJECT_0);
  EXPECT_THAT(results, ::testing::ElementsAre(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE));
  EXPECT_TRUE(SetThreadPriority(t.Handle(), THREAD_PRIORITY_NORMAL));
  EXPECT_FALSE(SetThreadPriority(INVALID_HANDLE_VALUE, THREAD_PRIORITY_NORMAL));
}

TEST_F(UiThreads, SleepAndTickCountFollowTheScaledClock) {
  SetScale(100);
  const DWORD before = GetTickCount();
  const auto realBefore = std::chrono::steady_clock::now();
  Sleep(5000);
  const auto real = std::chrono::steady_clock::now() - realBefore;
  EXPECT_GE(GetTickCount() - before, 5000u);
  EXPECT_LT(real, 2500ms);  // unscaled it would take the full five seconds
}

}  // namespace
