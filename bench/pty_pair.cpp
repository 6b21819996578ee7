/*
 * Opens a pseudo-terminal pair and sets it up in one call, so the caller gets either a ready pair
 * or an exception that names the failed step.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

namespace bench {

PtyPair PtyPair::Open() {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw SysError("openpty");
  PtyPair p;
  p.master_.reset(master);
  p.held_slave_.reset(slave);
  p.slave_path_ = name;

  // Without close-on-exec, a program started later would inherit both ends and could keep the line
  // open after this process has closed it.
  for (int fd : {master, slave}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw SysError("FD_CLOEXEC on pty " + p.slave_path_);
  }
  termios tio{};
  if (::tcgetattr(slave, &tio) != 0) throw SysError("tcgetattr " + p.slave_path_);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(slave, TCSANOW, &tio) != 0) throw SysError("tcsetattr " + p.slave_path_);

  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
    throw SysError("cannot make the master of " + p.slave_path_ + " non-blocking");
  return p;
}

}  // namespace bench
