// The console renderer (linux build, with or without Qt): standard output
// carries exactly the pane's appends with "\r\n" as "\n", and boxes are shown on
// standard error and answered by a line, by the end of input, or at once with
// --yes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/ui/console/console.h"
#include "platform/ui/core.h"

namespace {

namespace ui = platform::ui;

// Points one of the standard descriptors at a pipe for the test's duration.
class Redirect {
 public:
  explicit Redirect(int target) : target_(target) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    saved_ = ::dup(target);
    if (target == STDIN_FILENO) {
      ::dup2(fds[0], target);
      ::close(fds[0]);
      other_ = fds[1];  // the test writes here
    } else {
      ::dup2(fds[1], target);
      ::close(fds[1]);
      other_ = fds[0];  // the test reads here
    }
  }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
    if (other_ >= 0) ::close(other_);
  }
  // Reads until `count` bytes came or ten seconds passed.
  std::string Read(std::size_t count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{other_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(other_, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void Write(const std::string& text) {
    EXPECT_EQ(::write(other_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseOther() {
    ::close(other_);
    other_ = -1;
  }

 private:
  int target_;
  int saved_;
  int other_ = -1;
};

// Installs a renderer for one test and puts back the one before.
class UseRenderer {
 public:
  explicit UseRenderer(ui::Renderer* r) : before_(&ui::CurrentRenderer()) { ui::SetRenderer(r); }
  ~UseRenderer() { ui::SetRenderer(before_); }

 private:
  ui::Renderer* before_;
};

TEST(ConsoleRenderer, StandardOutputCarriesThePaneAsAppended) {
  Redirect out(STDOUT_FILENO);
  auto renderer = ui::console::MakeRenderer({});
  const HWND pane = reinterpret_cast<HWND>(std::uintptr_t{0x40});
  // A "\r\n" split over two appends is still one line break; a lone "\r" stays.
  for (const wchar_t* append : {L"Norvale\r\n", L"....", L"\r", L"\nok\r", L"x", L"\x00e9\r"})
    renderer->TextReplaced(pane, 0, 0, append);
  renderer->WindowDestroyed(pane);  // a "\r" held back at the end is written then
  const std::string expected = "Norvale\n....\nok\rx\xC3\xA9\r";
  EXPECT_EQ(out.Read(expected.size()), expected);
}

std::future<int> BoxFromWorker(const wchar_t* text) {
  return std::async(std::launch::async, [text] { return MessageBoxW(nullptr, text, text, MB_OK); });
}

TEST(ConsoleRenderer, BoxesAreAnsweredByALineOrTheEndOfInput) {
  Redirect in(STDIN_FILENO);
  Redirect err(STDERR_FILENO);
  auto renderer = ui::console::MakeRenderer({});
  UseRenderer use(renderer.get());

  auto first = BoxFromWorker(L"Fail to write FF(GSM)");
  const std::string shown = "Fail to write FF(GSM)\nFail to write FF(GSM)\n[OK]\n";
  EXPECT_EQ(err.Read(shown.size()), shown);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  in.Write("\n");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), IDOK);

  auto second = BoxFromWorker(L"Fail to write to BT/Irda\r\n");
  const std::string secondShown = "Fail to write to BT/Irda\nFail to write to BT/Irda\n[OK]\n";
  EXPECT_EQ(err.Read(secondShown.size()), secondShown);
  in.CloseOther();  // nobody will answer: the end of input does
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), IDOK);
  auto third = BoxFromWorker(L"after the end");
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(third.get(), IDOK);
}

// An OK/Cancel box asks before something is lost: only a line that says OK
// answers OK; any other line, and the end of input, answer Cancel; --yes OK.
TEST(ConsoleRenderer, OkCancelBoxesSayOkOnlyWhenALineSaysSo) {
  const std::string shown =
      "Stop\nStop?\n[OK] [Cancel]: \"ok\" for OK; any other line, or the end of input, for Cancel\n";
  const auto ask = [] {
    return std::async(std::launch::async, [] { return MessageBoxW(nullptr, L"Stop?", L"Stop", MB_OKCANCEL); });
  };
  struct Line {
    const char* line;
    int answer;
  };
  {
    Redirect in(STDIN_FILENO);
    Redirect err(STDERR_FILENO);
    auto renderer = ui::console::MakeRenderer({});
    UseRenderer use(renderer.get());
    for (const Line& l : {Line{"ok\n", IDOK}, Line{"\n", IDCANCEL}, Line{" Yes \n", IDOK}, Line{"y\n", IDOK},
                          Line{"no\n", IDCANCEL}, Line{"okay\n", IDCANCEL}}) {
      SCOPED_TRACE(l.line);
      auto box = ask();
      EXPECT_EQ(err.Read(shown.size()), shown);
      in.Write(l.line);
      ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(box.get(), l.answer);
    }
    auto last = ask();
    EXPECT_EQ(err.Read(shown.size()), shown);
    in.CloseOther();
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(last.get(), IDCANCEL);
    auto afterTheEnd = ask();
    ASSERT_EQ(afterTheEnd.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(afterTheEnd.get(), IDCANCEL);
  }
  Redirect in(STDIN_FILENO);  // never written to
  Redirect err(STDERR_FILENO);
  auto yes = ui::console::MakeRenderer({.yes = true});
  UseRenderer use(yes.get());
  auto box = ask();
  ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(box.get(), IDOK);
}

// Report lines sent by several threads while the window thread is busy queue
// up, and the window thread then carries them out one after another; a
// renderer that holds the earlier ones of such a burst for one write must
// still write every one of them, in the pane's order, by the time the last
// sender is released, not only when the window goes.
HWND reportPane = nullptr;
DWORD SendReportLine(LPVOID text) {
  SendMessageW(reportPane, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
  return 0;
}

TEST(ConsoleRenderer, AppendsQueuedByOtherThreadsAreAllWrittenOnceCarriedOut) {
  Redirect out(STDOUT_FILENO);
  auto renderer = ui::console::MakeRenderer({.yes = true});
  UseRenderer use(renderer.get());
  const HWND pane = CreateWindowExW(0, L"edit", L"", WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0, 0, 100, 100, nullptr,
                                    nullptr, nullptr, nullptr);
  ASSERT_NE(pane, nullptr);
  reportPane = pane;
  static const wchar_t* const kLines[] = {L"1024 bytes <-BT<-FF<- <<<\r\n", L">>> 1024 bytes ->BT->FF->\r\n",
                                          L"17 bytes <-BT<-FF<- <<<\r\n", L">>> 3 bytes ->BT->FF->\r\n"};
  std::vector<HANDLE> senders;
  for (const wchar_t* line : kLines)
    senders.push_back(CreateThread(nullptr, 0, SendReportLine, const_cast<wchar_t*>(line), 0, nullptr));
  // The window thread is busy for a while, so the sends queue up behind each other.
  Sleep(200);
  ASSERT_EQ(MsgWaitForThreads(static_cast<DWORD>(senders.size()), senders.data(), 10000), WAIT_OBJECT_0);
  for (HANDLE h : senders) CloseHandle(h);

  // The pane's own text gives the order the window thread carried them out in.
  std::string expected;
  for (const wchar_t c : ui::DisplayText(ui::WindowText(pane))) expected.push_back(static_cast<char>(c));
  std::size_t sent = 0;
  for (const wchar_t* line : kLines) sent += ui::DisplayText(line).size();
  ASSERT_EQ(expected.size(), sent);
  EXPECT_EQ(out.Read(expected.size()), expected);
  DestroyWindow(pane);
}

TEST(ConsoleRenderer, YesAnswersAtOnce) {
  Redirect in(STDIN_FILENO);  // never written to
  Redirect err(STDERR_FILENO);
  auto renderer = ui::console::MakeRenderer({.yes = true});
  UseRenderer use(renderer.get());
  auto box = BoxFromWorker(L"release first");
  ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(box.get(), IDOK);
  EXPECT_EQ(err.Read(10), "release fi");
}

}  // namespace
