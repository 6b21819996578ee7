/*
 * Connects the simulated device's files and signals to the report and the event loop. PowerSupply
 * writes the mains state to files and mirrors it in the report. ResetsWatcher turns inotify events
 * into reads of newly appended lines, keeping its file offset and any unfinished line between
 * calls. SignalSource passes signals read from a descriptor to a callback.
 */
#include "watchers.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>

namespace q731 {

PowerSupply::PowerSupply(const std::string& supply_dir, bool online, Report& report)
    : ac_dir_(supply_dir + "/AC"), online_(online), report_(report) {
  std::filesystem::create_directories(ac_dir_);
  WriteFileAtomically(ac_dir_ + "/type", std::string("Mains\n"));
  WriteFileAtomically(ac_dir_ + "/online", std::string(online_ ? "1\n" : "0\n"));
  report_.ac_online = online_;
}

void PowerSupply::Set(bool online, TimePoint t) {
  online_ = online;
  WriteFileAtomically(ac_dir_ + "/online", std::string(online_ ? "1\n" : "0\n"));
  report_.ac_online = online_;
  // Each call adds an entry, even when the state is unchanged; the starting state set by the
  // constructor adds none.
  report_.ac_changes.emplace_back(online_, report_.Ms(t));
  report_.Touch();
}

ResetsWatcher::ResetsWatcher(const std::string& dir, const std::string& file_name, Report& report)
    : dir_(dir), name_(file_name), path_(dir + "/" + file_name), report_(report) {
  // Emptied before the watch is added, so this write raises no event of its own.
  WriteFileAtomically(path_, std::string());
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) throw SysError("inotify_init1");
  if (::inotify_add_watch(inotify_.get(), dir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0)
    throw SysError("inotify watch on " + dir_);
}

void ResetsWatcher::Arm(PollSet& set, TimePoint /*now*/) {
  set.Watch(inotify_.get(), POLLIN, [this](short) { OnEvents(); });
}

void ResetsWatcher::OnEvents() {
  alignas(inotify_event) char buf[8192];
  bool ours = false;
  // Drains the queue first, so a burst of events leads to a single read of the file.
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && name_ == ev->name) {
        ours = true;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) offset_ = 0;  // a new file under the name
      }
      // Records vary in size: len counts the name with its padding, and is 0 when there is no
      // name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (ours) ReadNewLines();
}

void ResetsWatcher::ReadNewLines() {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < offset_) {  // truncated: start over
    offset_ = 0;
    partial_.clear();
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, offset_);
    if (n <= 0) break;
    offset_ += n;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t nl;
  // Only lines ended by a newline are reported. From "warm\r\n\r\nco", "warm" is recorded, the
  // blank line is skipped and "co" waits for the rest.
  while ((nl = partial_.find('\n')) != std::string::npos) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    report_.device_resets.emplace_back(line, report_.Ms(Clock::now()));
    report_.Touch();
  }
}

// The signals in the set must already be blocked, or their normal disposition applies instead of
// the descriptor.
SignalSource::SignalSource(const sigset_t& set, Handler handler) : handler_(std::move(handler)) {
  fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw SysError("signalfd");
}

void SignalSource::Arm(PollSet& set, TimePoint /*now*/) {
  set.Watch(fd_.get(), POLLIN, [this](short) {
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty, calling the handler once for each record.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      handler_(static_cast<int>(info.ssi_signo));
  });
}

}  // namespace q731
