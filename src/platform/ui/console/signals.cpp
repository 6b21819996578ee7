// SIGINT and SIGTERM as a close of the main window. The signals are blocked in
// every thread and read from a signalfd by a watcher thread, so no work is done
// in a signal handler; the watcher posts WM_CLOSE, which the window's thread
// handles like any other close. A signal that comes while the program starts
// waits for its main window (console.h), so that a run ended at any moment
// ends with its final line and event.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/channel/channel.h"
#include "platform/core/module_reset.h"
#include "platform/core/unique_fd.h"
#include "platform/run.h"
#include "platform/ui/console/console.h"
#include "platform/ui/core.h"

namespace platform::ui::console {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process the way the signal itself would have.
[[noreturn]] void DieBy(int signal) {
  EndResetCommands();
  channel::RemoveOwnSockets();
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

struct TerminationSignals::Impl {
  UniqueFd signals;
  UniqueFd stop;
  // Until the entry knows the run makes no window (--check, --command), a
  // signal waits for one: the command line is still being read.
  std::atomic<bool> expectWindow{true};
  std::thread watcher;

  void Watch() {
    using Clock = std::chrono::steady_clock;
    // A signal that waits for the main window: since when, and which.
    std::optional<Clock::time_point> waitingSince;
    int waitingSignal = 0;
    std::optional<Clock::time_point> closeAsked;
    for (;;) {
      pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
      // While a signal waits for the window, a look every 10 ms.
      if (::poll(fds, 2, waitingSince ? 10 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const auto now = Clock::now();
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        // A wait on the window's thread (the update's start) ends at once for it.
        platform::RequestTermination();
        if (closeAsked) {
          if (now - *closeAsked >= kCloseGrace) DieBy(signal);
          continue;  // the close under way is the answer
        }
        if (!waitingSince) {
          waitingSince = now;
          waitingSignal = signal;
        }
      }
      if (!waitingSince) continue;
      HWND main = MainWindow();
      if (main != nullptr && PostMessageW(main, WM_CLOSE, 0, 0)) {
        closeAsked = now;
        waitingSince.reset();
      } else if (!expectWindow.load() || now - *waitingSince >= kWindowWait) {
        DieBy(waitingSignal);
      }
    }
  }
};

void TerminationSignals::Block() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals() : impl_(std::make_unique<Impl>()) {
  const sigset_t set = TerminationSet();
  impl_->signals = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  impl_->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (impl_->signals.Valid() && impl_->stop.Valid()) impl_->watcher = std::thread([this] { impl_->Watch(); });
}

void TerminationSignals::ExpectWindow() { impl_->expectWindow.store(true); }
void TerminationSignals::NoWindow() { impl_->expectWindow.store(false); }

TerminationSignals::~TerminationSignals() {
  if (impl_->watcher.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop.Get(), &one, sizeof one);
    impl_->watcher.join();
  }
}

}  // namespace platform::ui::console
