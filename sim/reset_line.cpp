#include "reset_line.h"

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>

namespace q731 {

namespace {
void Reply(const UniqueFd& fd) {
  static const char kDone[] = "reset\n";
  [[maybe_unused]] auto n = ::send(fd.get(), kDone, sizeof kDone - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

ResetLine::ResetLine(const std::string& socket_path, bool reply_after_boot, Pulse pulse)
    : path_(socket_path), reply_after_boot_(reply_after_boot), pulse_(std::move(pulse)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("reset line socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_) throw SysError("socket for " + path_);
  ::unlink(path_.c_str());
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SysError("bind " + path_);
  if (::listen(listen_.get(), 8) != 0) throw SysError("listen " + path_);
}

ResetLine::~ResetLine() { ::unlink(path_.c_str()); }

void ResetLine::Tick(TimePoint now) {
  std::erase_if(waiting_, [now](const std::pair<UniqueFd, TimePoint>& w) {
    if (now < w.second) return false;
    Reply(w.first);
    return true;  // closes it
  });
}

void ResetLine::Arm(PollSet& set, TimePoint /*now*/) {
  set.Watch(listen_.get(), POLLIN, [this](short) { Accept(); });
  for (const auto& w : waiting_) set.WakeAt(w.second);
}

void ResetLine::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    const TimePoint now = Clock::now();
    const TimePoint restarted = pulse_(now);
    if (reply_after_boot_ && restarted > now) {
      waiting_.emplace_back(std::move(fd), restarted);
      continue;
    }
    Reply(fd);
  }
}

}  // namespace q731
