// SIGINT and SIGTERM as a close of the main window. The signals are blocked in
// every thread and read from a signalfd by a watcher thread, so no work is done
// in a signal handler; the watcher posts WM_CLOSE, which the window's thread
// handles like any other close.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
  std::thread watcher;

  void Watch() {
    int received = 0;
    for (;;) {
      pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int signal = static_cast<int>(info.ssi_signo);
      HWND main = MainWindow();
      // A wait on the window's thread (the update's start) ends at once for it.
      platform::RequestTermination();
      if (++received > 1 || main == nullptr || !PostMessageW(main, WM_CLOSE, 0, 0)) DieBy(signal);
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

TerminationSignals::~TerminationSignals() {
  if (impl_->watcher.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop.Get(), &one, sizeof one);
    impl_->watcher.join();
  }
}

}  // namespace platform::ui::console
