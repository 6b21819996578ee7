/*
 * Builds a pseudo-terminal pair whose slave is already raw and held open when the caller receives
 * it; a system call that fails ends the attempt with an exception.
 */
#include "pty.h"

#include <cstdlib>

#include <fcntl.h>
#include <termios.h>

namespace q731 {

PtyPair PtyPair::Open() {
  PtyPair p;
  p.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master_) throw SysError("cannot open a pseudo-terminal (posix_openpt)");
  if (::grantpt(p.master_.get()) != 0) throw SysError("grantpt");
  if (::unlockpt(p.master_.get()) != 0) throw SysError("unlockpt");
  char name[128];
  if (::ptsname_r(p.master_.get(), name, sizeof name) != 0) throw SysError("ptsname_r");
  p.slave_path_ = name;

  // O_NOCTTY matters here because opening a terminal could otherwise make it the simulator's
  // controlling terminal.
  p.held_slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!p.held_slave_) throw SysError("cannot open pty slave " + p.slave_path_);
  termios tio{};
  if (::tcgetattr(p.held_slave_.get(), &tio) != 0) throw SysError("tcgetattr " + p.slave_path_);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(p.held_slave_.get(), TCSANOW, &tio) != 0) throw SysError("tcsetattr " + p.slave_path_);

  // F_SETFL replaces the status flags as a whole, so the current ones are read first and
  // O_NONBLOCK is added to them.
  const int flags = ::fcntl(p.master_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw SysError("cannot make pty master of " + p.slave_path_ + " non-blocking");
  return p;
}

}  // namespace q731
