// The console renderer (see console.h).
//
// Pane text is written as it is appended, on the appending (window) thread,
// and flushed at once: a progress mark shows without waiting for a line end.
// One exception, when standard output is not a terminal: an append that others
// queued behind it (AppendsFollow) is held and written in one go with the last
// of them, which the window thread carries out straight after, so a burst of
// report lines costs one write instead of one each; anything written to
// standard error writes the held text first, so the two keep their order. A
// "\r" that ends an append is held back until the next append shows whether a
// "\n" follows it. Boxes and dialogs waiting for an answer form one queue; a
// reader thread, started with the first one that needs it, polls standard
// input and an eventfd (which ends it) and answers the oldest with each line.
//
// Task progress is one line on standard error, only when standard error is a
// terminal (decided when the renderer is made) and the trace does not write
// there too. Redrawn at most every 100 ms, and at once for a new stage, the
// end of the bytes, a long wait's start and end, and a clear. When standard output is the same terminal the
// line sits just below the pane's text: the cursor goes back to where the pane
// text ends, and before each pane append the line is erased (to the end of the
// screen) and drawn again after it, so the pane's text on the terminal is never
// overwritten. Otherwise it is a plain carriage-return line. A box erases it
// (the next change draws it again), and so does the end of its window. A final
// state (how the task ended) is written once as a plain line on standard error,
// whether or not that is a terminal.
//
// The console never stops itself: a read of the controlling terminal from a
// background process group would stop the whole process (SIGTTIN), bridge
// pumps included, with its box unanswerable. So SIGTTIN is ignored (such a
// read fails with EIO instead), and a box that comes while the terminal
// belongs to another process group, or while standard input cannot be read,
// is answered as at the end of input, with a note on standard error.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"
#include "platform/ui/console/console.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace platform::ui::console {
namespace {

void WriteFd(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed output drops the text; the program goes on
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

constexpr auto kProgressRedraw = std::chrono::milliseconds(100);
// Pane text held for one write is written anyway once it reaches this size.
constexpr std::size_t kHeldLimit = 64 * 1024;

class ConsoleRenderer final : public Renderer {
 public:
  explicit ConsoleRenderer(Options options)
      : options_(options),
        progressTerminal_(::isatty(STDERR_FILENO) == 1),
        paneTerminal_(::isatty(STDOUT_FILENO) == 1),
        sharedTerminal_(SameTerminal(STDOUT_FILENO, STDERR_FILENO)) {
    ::signal(SIGTTIN, SIG_IGN);
  }
  ~ConsoleRenderer() override {
    {
      std::lock_guard lock(outputMutex_);
      WriteHeld();
    }
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
      reader_.join();
    }
  }

  const char* Name() const override { return "console"; }

  void TextReplaced(HWND edit, std::size_t, std::size_t, const std::wstring& inserted) override {
    std::lock_guard lock(outputMutex_);
    bool& held = heldReturn_[edit];
    std::wstring text;
    std::size_t i = 0;
    if (held) {
      held = false;
      if (!inserted.empty() && inserted[0] == L'\n') {
        text.push_back(L'\n');
        i = 1;
      } else {
        text.push_back(L'\r');
      }
    }
    for (; i < inserted.size(); ++i) {
      const wchar_t c = inserted[i];
      if (c == L'\r' && i + 1 == inserted.size()) {
        held = true;
      } else if (c == L'\r' && inserted[i + 1] == L'\n') {
        text.push_back(L'\n');
        ++i;
      } else {
        text.push_back(c);
      }
    }
    for (const wchar_t c : text) paneColumn_ = (c == L'\n' || c == L'\r') ? 0 : paneColumn_ + 1;
    if (!paneTerminal_) {
      held_ += ToUtf8(text);
      if (!AppendsFollow() || held_.size() >= kHeldLimit) WriteHeld();
      return;
    }
    if (text.empty()) return;
    const bool moveLine = progressDrawn_ && sharedTerminal_;
    if (moveLine) WriteFd(STDERR_FILENO, EraseProgress());
    WriteFd(STDOUT_FILENO, ToUtf8(text));
    if (moveLine) WriteFd(STDERR_FILENO, DrawProgress());
  }

  bool WritesFinalStateToStandardError() const override { return true; }

  void ProgressChanged(HWND window, const TaskProgress& p) override {
    std::lock_guard lock(outputMutex_);
    WriteHeld();
    const bool newStage = !progress_.active || p.stage != progress_.stage;
    // A wait that begins or ends shows at once: an ended one must not stand
    // on the line until the next redraw.
    const bool waitBeginsOrEnds = p.waitingFor != progress_.waitingFor;
    progress_ = p;
    progressWindow_ = window;
    if (p.active && p.final) {
      // How the task ended: one line of its own, terminal or not, kept in the
      // scroll-back (or the log a pipe goes to) instead of the updating line.
      std::string out = progressDrawn_ ? EraseProgress() : std::string();
      progressDrawn_ = false;
      if (sharedTerminal_ && paneColumn_ != 0) {
        out += "\n";
        paneColumn_ = 0;
      }
      out += ToUtf8(DisplayText(p.stage)) + "\n";
      WriteFd(STDERR_FILENO, out);
      return;
    }
    if (!ProgressOn()) return;
    if (!p.active) {
      if (progressDrawn_) WriteFd(STDERR_FILENO, EraseProgress());
      progressDrawn_ = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool finished = p.hasBytes && p.done >= p.total;
    if (progressDrawn_ && !newStage && !waitBeginsOrEnds && !finished && now - lastDraw_ < kProgressRedraw) return;
    std::string out = progressDrawn_ ? EraseProgress() : std::string();
    out += DrawProgress();
    WriteFd(STDERR_FILENO, out);
    progressDrawn_ = true;
    lastDraw_ = now;
  }

  void WindowDestroyed(HWND window) override {
    {
      std::lock_guard lock(outputMutex_);
      WriteHeld();
      if (window == progressWindow_ && progressDrawn_) {
        WriteFd(STDERR_FILENO, EraseProgress());
        progressDrawn_ = false;
      }
      auto it = heldReturn_.find(window);
      if (it != heldReturn_.end()) {
        if (it->second) WriteFd(STDOUT_FILENO, "\r");
        heldReturn_.erase(it);
      }
    }
    std::lock_guard lock(answerMutex_);
    std::erase_if(waiting_, [window](const Waiting& w) {
      return std::holds_alternative<HWND>(w) && std::get<HWND>(w) == window;
    });
  }

  void ShowMessageBox(const BoxRequest& request) override {
    const bool okCancel = (request.type & MB_TYPEMASK) == MB_OKCANCEL;
    ShowAndWait(Waiting{Box{request.id, okCancel}}, request.caption, {request.text}, okCancel);
  }

  void CancelMessageBox(std::uint64_t id) override {
    std::lock_guard lock(answerMutex_);
    std::erase_if(waiting_,
                  [id](const Waiting& w) { return std::holds_alternative<Box>(w) && std::get<Box>(w).id == id; });
  }

  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    std::vector<std::wstring> texts;
    for (WORD i = 0; i < t.itemCount && t.items != nullptr; ++i)
      if (t.items[i].text != nullptr) texts.emplace_back(t.items[i].text);
    ShowAndWait(Waiting{dialog}, t.title != nullptr ? t.title : L"", texts, false);
  }

 private:
  struct Box {
    std::uint64_t id;
    bool okCancel;  // MB_OKCANCEL: the line says which
  };
  using Waiting = std::variant<Box, HWND>;  // a box or a dialog

  void Show(const std::wstring& caption, const std::vector<std::wstring>& texts, bool okCancel) {
    // Each piece on its own line; a text that ends its own line gets no other.
    std::string out;
    const auto add = [&out](const std::wstring& piece) {
      const std::string line = ToUtf8(DisplayText(piece));
      out += line;
      if (line.empty() || line.back() != '\n') out += "\n";
    };
    add(caption);
    for (const auto& t : texts) add(t);
    out += okCancel ? "[OK] [Cancel]: \"ok\" for OK; any other line, or the end of input, for Cancel\n" : "[OK]\n";
    std::lock_guard lock(outputMutex_);
    WriteHeld();
    if (progressDrawn_) {
      out.insert(0, EraseProgress());
      progressDrawn_ = false;
    }
    WriteFd(STDERR_FILENO, out);
  }

  // With outputMutex_ held.
  void WriteHeld() {
    if (held_.empty()) return;
    WriteFd(STDOUT_FILENO, held_);
    held_.clear();
  }

  // With outputMutex_ held.
  bool ProgressOn() const {
    if (!progressTerminal_) return false;
    const auto& trace = CurrentSettings().traceFile;
    return !(trace && *trace == "-");  // trace lines would tear the progress line apart
  }

  // Erases the drawn line; the cursor is where the pane's text ends (shared
  // terminal) or at the start of the line.
  std::string EraseProgress() const { return sharedTerminal_ ? "\x1b[J" : "\r\x1b[K"; }

  // Draws the line and leaves the cursor where the pane's next text goes.
  std::string DrawProgress() const {
    winsize size{};
    const int width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    std::wstring line = ProgressText(progress_);
    if (width > 1 && line.size() >= static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width - 1));
    const std::string text = ToUtf8(line) + "\x1b[K";
    if (!sharedTerminal_) return "\r" + text;
    if (paneColumn_ == 0) return text + "\r";  // the pane's next text starts on this line
    // On the line below, then back up to the pane text's end (a long pane line
    // has wrapped at the terminal's width).
    const std::size_t column = width > 0 ? paneColumn_ % static_cast<std::size_t>(width) : paneColumn_;
    std::string out = "\r\n" + text + "\x1b[A\r";
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    return out;
  }

  // A line or the end of input answers; a box says OK, a dialog gets IDOK for
  // a line and IDCANCEL (as Escape) when input has ended. An OK/Cancel box
  // says OK only to a line that says so (--yes says it for every box) and
  // Cancel otherwise: what it asks about is not done unless someone meant it.
  static void Answer(const Waiting& w, bool ended, std::string_view line = {}) {
    if (std::holds_alternative<Box>(w)) {
      const Box& box = std::get<Box>(w);
      AnswerMessageBox(box.id, !box.okCancel || (!ended && SaysOk(line)) ? IDOK : IDCANCEL);
    } else {
      PostMessageW(std::get<HWND>(w), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ended ? IDCANCEL : IDOK), 0), 0);
    }
  }

  // The box or dialog waits for its line before its text is shown: whoever
  // answers as soon as the text appears (a person, a script reading standard
  // error) must find it waiting, not have the line read as one nobody asked for.
  void ShowAndWait(const Waiting& w, const std::wstring& caption, const std::vector<std::wstring>& texts,
                   bool okCancel) {
    bool queued = false;
    {
      std::lock_guard lock(answerMutex_);
      if (!options_.yes && !inputEnded_ && !InBackground()) {
        waiting_.push_back(w);
        StartReader();
        queued = true;
      }
    }
    Show(caption, texts, okCancel);
    if (queued) return;
    if (options_.yes) {
      Answer(w, false, "ok");
    } else {
      Answer(w, true);
    }
  }

  // "ok", "y" or "yes", in any case, blanks around it aside.
  static bool SaysOk(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    std::string word(line);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "ok" || word == "y" || word == "yes";
  }

  // Standard input is the controlling terminal and another process group has
  // it: a read would stop the process. Says so on standard error.
  static bool InBackground() {
    const pid_t owner = ::tcgetpgrp(STDIN_FILENO);
    if (owner < 0 || owner == ::getpgrp()) return false;
    WriteFd(STDERR_FILENO,
            "duplink: standard input belongs to the foreground, not to this background process: "
            "answered as at the end of input\n");
    return true;
  }

  void StartReader() {
    if (reader_.joinable()) return;
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    reader_ = std::thread([this] { ReadAnswers(); });
  }

  void ReadAnswers() {
    std::string partial;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) continue;  // another reader of a shared input was first
      if (n < 0) {
        // EIO: the terminal went to another process group (SIGTTIN ignored).
        WriteFd(STDERR_FILENO, std::string("duplink: standard input cannot be read (") + std::strerror(errno) +
                                   "): answered as at the end of input\n");
        break;
      }
      if (n == 0) break;  // end of input
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        const std::string line = partial.substr(0, newline);
        partial.erase(0, newline + 1);
        std::optional<Waiting> oldest;
        {
          std::lock_guard lock(answerMutex_);
          if (!waiting_.empty()) {
            oldest = waiting_.front();
            waiting_.pop_front();
          }
        }
        if (oldest) Answer(*oldest, false, line);
      }
    }
    std::deque<Waiting> rest;
    {
      std::lock_guard lock(answerMutex_);
      inputEnded_ = true;
      rest.swap(waiting_);
    }
    for (const Waiting& w : rest) Answer(w, true);
  }

  const Options options_;
  const bool progressTerminal_;  // standard error is a terminal
  const bool paneTerminal_;      // standard output is a terminal
  const bool sharedTerminal_;    // and standard output is that same terminal
  std::mutex outputMutex_;
  std::map<HWND, bool> heldReturn_;
  std::string held_;  // pane text not yet written (standard output not a terminal)
  // Guarded by outputMutex_.
  TaskProgress progress_;
  HWND progressWindow_ = nullptr;
  bool progressDrawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::size_t paneColumn_ = 0;  // characters written after the pane's last line break
  std::mutex answerMutex_;
  std::deque<Waiting> waiting_;
  bool inputEnded_ = false;
  UniqueFd stop_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Renderer> MakeRenderer(Options options) { return std::make_unique<ConsoleRenderer>(options); }

}  // namespace platform::ui::console

namespace platform::ui {

Renderer& DefaultRenderer() {
  static console::ConsoleRenderer renderer(console::Options{});
  return renderer;
}

}  // namespace platform::ui
