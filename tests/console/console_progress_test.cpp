// The console renderer's task progress line (linux build, like the console
// renderer's own tests): nothing unless standard error is a terminal or while
// the trace writes there; on a terminal of its own a carriage-return line,
// redrawn at a bounded rate, erased by a box and by a clear; on the terminal
// that also shows the pane, a line below the pane's text that each append
// moves down, so the pane's text is never overwritten. The terminal is a pty in
// raw mode, so the bytes read are the bytes written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/core/settings.h"
#include "platform/ui/console/console.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"

namespace {

namespace ui = platform::ui;

// Whatever can be read from `fd` until it has been quiet for 100 ms.
std::string Drain(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return out;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A raw pty, or a pipe, standing in for standard output and/or error while it
// lives; the test reads the far end.
class Streams {
 public:
  enum class Kind { Pipe, Terminal };
  Streams(Kind err, bool outOnTheSameTerminal) {
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    int outPipe[2];
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    out_ = outPipe[0];
    if (err == Kind::Terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(master_, 0);
      ::grantpt(master_);
      ::unlockpt(master_);
      const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(slave, 0);
      termios t{};
      ::tcgetattr(slave, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
      ::dup2(slave, STDERR_FILENO);
      ::dup2(outOnTheSameTerminal ? slave : outPipe[1], STDOUT_FILENO);
      ::close(slave);
      err_ = master_;
    } else {
      int errPipe[2];
      EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
      ::dup2(errPipe[1], STDERR_FILENO);
      ::close(errPipe[1]);
      ::dup2(outPipe[1], STDOUT_FILENO);
      err_ = errPipe[0];
    }
    ::close(outPipe[1]);
  }
  ~Streams() {
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    for (int fd : {savedOut_, savedErr_, out_, err_}) ::close(fd);
  }
  std::string Err() { return Drain(err_); }  // the terminal: both streams when shared
  std::string Out() { return Drain(out_); }

 private:
  int savedOut_ = -1, savedErr_ = -1, out_ = -1, err_ = -1, master_ = -1;
};

const HWND kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x10000});

ui::TaskProgress Stage(const wchar_t* stage) {
  ui::TaskProgress p;
  p.active = true;
  p.stage = stage;
  return p;
}
ui::TaskProgress Bytes(DWORD done, DWORD total) {
  ui::TaskProgress p = Stage(L"Firmware");
  p.hasBytes = true;
  p.done = done;
  p.total = total;
  p.percent = static_cast<int>(std::uint64_t{done} * 100 / total);
  return p;
}

ui::BoxRequest Box() {
  return {1, nullptr, std::this_thread::get_id(), false, L"Reboot device/Reset module !", L"Successful", 0};
}

TEST(ConsoleProgress, NothingWhenStandardErrorIsNotATerminal) {
  std::string err, out;
  {
    Streams s(Streams::Kind::Pipe, false);
    auto r = ui::console::MakeRenderer({true});
    r->ProgressChanged(kWindow, Stage(L"Handshake attempt 1"));
    r->ProgressChanged(kWindow, Bytes(4000, 2528240));
    r->ProgressChanged(kWindow, ui::TaskProgress{});
    err = s.Err();
    out = s.Out();
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

TEST(ConsoleProgress, NothingWhileTheTraceWritesToStandardError) {
  const platform::Settings before = platform::CurrentSettings();
  platform::Settings tracing = before;
  tracing.traceFile = "-";
  platform::InstallSettings(tracing);
  std::string err;
  {
    Streams s(Streams::Kind::Terminal, false);
    auto r = ui::console::MakeRenderer({true});
    r->ProgressChanged(kWindow, Stage(L"Handshake attempt 1"));
    err = s.Err();
  }
  platform::InstallSettings(before);
  EXPECT_EQ(err, "");
}

TEST(ConsoleProgress, OneCarriageReturnLineOnATerminalOfItsOwn) {
  struct Seen {
    std::string stage, next, finished, append, appendOut, box, clearAfterBox;
  } seen;
  {
    Streams s(Streams::Kind::Terminal, false);
    auto r = ui::console::MakeRenderer({true});
    r->ProgressChanged(kWindow, Stage(L"Handshake attempt 1"));
    seen.stage = s.Err();
    r->ProgressChanged(kWindow, Bytes(1264120, 2528240));  // a new stage: at once
    r->ProgressChanged(kWindow, Bytes(1268120, 2528240));  // right after: left for a later redraw
    seen.next = s.Err();
    r->ProgressChanged(kWindow, Bytes(2528240, 2528240));  // the end of the bytes: at once
    seen.finished = s.Err();
    r->TextReplaced(kWindow, 0, 0, L"#\r\n");
    seen.append = s.Err();
    seen.appendOut = s.Out();
    r->ShowMessageBox(Box());
    seen.box = s.Err();
    r->ProgressChanged(kWindow, ui::TaskProgress{});
    seen.clearAfterBox = s.Err();
  }
  EXPECT_EQ(seen.stage, "\rHandshake attempt 1\x1b[K");
  EXPECT_EQ(seen.next, "\r\x1b[K\rFirmware  50%\x1b[K");
  EXPECT_EQ(seen.finished, "\r\x1b[K\rFirmware  100%\x1b[K");
  EXPECT_EQ(seen.append, "");  // the pane's text goes elsewhere
  EXPECT_EQ(seen.appendOut, "#\n");
  EXPECT_EQ(seen.box, "\r\x1b[KSuccessful\nReboot device/Reset module !\n[OK]\n");
  EXPECT_EQ(seen.clearAfterBox, "");  // the box took the line already
}

TEST(ConsoleProgress, BelowThePaneOnTheSameTerminal) {
  std::string afterText, drawn, lineEnded, midLine, cleared, redrawn, destroyed;
  {
    Streams s(Streams::Kind::Terminal, true);
    auto r = ui::console::MakeRenderer({true});
    r->TextReplaced(kWindow, 0, 0, L"abc");
    afterText = s.Err();
    r->ProgressChanged(kWindow, Stage(L"Second loader"));
    drawn = s.Err();
    r->TextReplaced(kWindow, 3, 0, L"de\r\n");
    lineEnded = s.Err();
    r->TextReplaced(kWindow, 7, 0, L"f");
    midLine = s.Err();
    r->ProgressChanged(kWindow, ui::TaskProgress{});
    cleared = s.Err();
    r->ProgressChanged(kWindow, Stage(L"Firmware"));
    redrawn = s.Err();
    r->WindowDestroyed(kWindow);
    destroyed = s.Err();
  }
  EXPECT_EQ(afterText, "abc");
  // On the next line, then back up to the end of "abc".
  EXPECT_EQ(drawn, "\r\nSecond loader\x1b[K\x1b[A\r\x1b[3C");
  // Erased to the end of the screen, the pane's text, the line again: on the
  // fresh line the pane's next text will take.
  EXPECT_EQ(lineEnded,
            "\x1b[J"
            "de\nSecond loader\x1b[K\r");
  EXPECT_EQ(midLine,
            "\x1b[J"
            "f\r\nSecond loader\x1b[K\x1b[A\r\x1b[1C");
  EXPECT_EQ(cleared, "\x1b[J");
  EXPECT_EQ(redrawn, "\r\nFirmware\x1b[K\x1b[A\r\x1b[1C");
  EXPECT_EQ(destroyed, "\x1b[J");
}

}  // namespace

namespace {

// How a task ended is one plain line on standard error, on a terminal or in a
// pipe alike (the log of a run, or the terminal's scroll-back, keeps it); an
// updating line drawn before is erased first, and on the pane's terminal the
// line does not start after the pane's unfinished line.
TEST(ConsoleProgress, FinalStateIsOneLineWhetherOrNotATerminal) {
  struct Case {
    const char* name;
    Streams::Kind err;
    bool shared;
    std::string expected;  // on standard error (with the pane's text when shared)
  };
  const Case cases[] = {
      {"pipe", Streams::Kind::Pipe, false, "Update failed: COM1: went away\n"},
      {"terminal of its own", Streams::Kind::Terminal, false,
       "\rFirmware  50%\x1b[K"
       "\r\x1b[K"
       "Update failed: COM1: went away\n"},
      {"the pane's terminal", Streams::Kind::Terminal, true,
       "##"
       "\r\nFirmware  50%\x1b[K\x1b[A\r\x1b[2C"
       "\x1b[J"
       "\nUpdate failed: COM1: went away\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    {
      Streams s(c.err, c.shared);
      auto r = ui::console::MakeRenderer({true});
      if (c.shared) r->TextReplaced(kWindow, 0, 0, L"##");
      r->ProgressChanged(kWindow, Bytes(1264120, 2528240));
      ui::TaskProgress final = Stage(L"Update failed: COM1: went away");
      final.final = true;
      r->ProgressChanged(kWindow, final);
      err = s.Err();
      // Nothing more is drawn for it: a clear afterwards writes nothing.
      r->ProgressChanged(kWindow, ui::TaskProgress{});
      EXPECT_EQ(s.Err(), "");
    }
    EXPECT_EQ(err, c.expected);
  }
}

}  // namespace
