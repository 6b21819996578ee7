/*
 * Binds a listening Unix socket, runs the pulse callback once for each connection it accepts, and
 * then sends that connection a short confirmation before closing it.
 */
#include "reset_line.h"

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>

namespace q731 {

ResetLine::ResetLine(const std::string& socket_path, Pulse pulse) : path_(socket_path), pulse_(std::move(pulse)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("reset line socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_) throw SysError("socket for " + path_);
  ::unlink(path_.c_str());
  // bind fails when the path already exists, so the unlink has to come first.
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SysError("bind " + path_);
  if (::listen(listen_.get(), 8) != 0) throw SysError("listen " + path_);
}

ResetLine::~ResetLine() { ::unlink(path_.c_str()); }

void ResetLine::Arm(PollSet& set, TimePoint /*now*/) {
  set.Watch(listen_.get(), POLLIN, [this](short) { Accept(); });
}

void ResetLine::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    // The callback runs to its end before anything is sent, so a peer that reads the line knows
    // the pulse has been handled.
    pulse_(Clock::now());
    static const char kDone[] = "reset\n";
    [[maybe_unused]] auto n = ::send(fd.get(), kDone, sizeof kDone - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace q731
