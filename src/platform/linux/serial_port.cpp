// A serial line on a Linux tty: the DCB on termios, blocking on ppoll beside the
// waiter's eventfd, line events from PARMRK marks while they are watched.
//
// Opening: O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, then the exclusive hold,
// flock(LOCK_EX | LOCK_NB) for everyone (root included) plus TIOCEXCL, which
// keeps other users' opens out (root ignores it). The line is put into raw mode
// at once with the speed and framing it already has: the handheld's serial
// driver never echoes or edits bytes, and a tty fresh from open would.
//
// Line settings: raw always (fBinary); byte size, parity (mark and space via
// CMSPAR) and stop bits as asked, where ONE5STOPBITS gives two stop bits, the
// nearest a Linux UART offers; fOutX/fInX are IXON/IXOFF with the DCB's XON and
// XOFF characters; fOutxCtsFlow or RTS handshaking is CRTSCTS; DTR and RTS are
// raised or lowered as fDtrControl and fRtsControl say, where the device has
// modem lines (a pty has none: that is not an error). Null stripping (fNull) is
// done in the read path. GetCommState reads termios back and keeps what
// termios cannot hold (the 1.5 stop-bit code, limits, the other characters) as
// last set. Bytes with errors are delivered as they came (fErrorChar is not
// carried out). A pty holds only 8 data bits and no parity: the C library
// reports the framing that did not take, so other framings fail there
// (ERROR_INVALID_PARAMETER); a real UART takes them.
//
// Line events: while the port's event mask asks for breaks or line errors,
// PARMRK is on (and IGNBRK, BRKINT, IGNPAR off): the kernel marks a break as
// FF 00 00, a byte with a framing or parity error as FF 00 x and a real FF as
// FF FF; the read path takes the marks out of the data and reports them. INPCK
// is on with parity checking, and with no parity at all, so that framing errors
// are marked too. While nobody asks (the bridge's ports) there are no marks,
// breaks are ignored and bytes go straight into the reader's buffer: marks
// would take the tty off its raw fast path and halve what a pty carries.
// Overruns come from the driver's counters (TIOCGICOUNT), where it has them.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/core/serial_port.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"
#include "platform/linux/parmrk.h"
#include "platform/linux/poll_deadline.h"
#include "platform/linux/termios_map.h"

namespace platform::linuxdev {
namespace {

// What a tty's line discipline holds of unread input at most: its 4 KiB ring
// less one byte. A read that brings this much emptied a full tty; the driver's
// buffers behind it hold more as a rule, and the line discipline takes the next
// part in as soon as the read has made room.
constexpr std::size_t kTtyHeld = 4095;

class TermiosLine final : public SerialLine {
 public:
  TermiosLine(UniqueFd fd, bool pty, std::wstring name, std::string path)
      : owned_(std::move(fd)), fd_(owned_.Get()), pty_(pty), name_(std::move(name)), path_(std::move(path)) {}

  DWORD Apply(const DCB& dcb) override {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return Fail("tcgetattr");
    speed_t speed;
    if (!SpeedCode(dcb.BaudRate, speed)) return ERROR_INVALID_PARAMETER;

    DcbToTermios(dcb, speed, marksOn_.load(), tio);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return Fail("tcsetattr");
    lastDcb_ = dcb;

    SetLine(TIOCM_DTR, dcb.fDtrControl != DTR_CONTROL_DISABLE);
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) SetLine(TIOCM_RTS, dcb.fRtsControl != RTS_CONTROL_DISABLE);
    parityChecked_.store(dcb.fParity != 0);
    return ERROR_SUCCESS;
  }

  void WatchLineEvents(bool on) override {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
      Fail("tcgetattr");
      return;
    }
    LineEventFlags(lastDcb_, on, tio);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
      Fail("tcsetattr");
      return;
    }
    marksOn_.store(on);
  }

  void ReadBack(DCB& dcb) override {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
      Fail("tcgetattr");
      return;
    }
    TermiosToDcb(tio, dcb);
  }

  LineInput Read(BYTE* out, std::size_t max) override {
    LineInput in;
    if (max == 0) return in;
    if (!marksOn_.load()) {
      const std::size_t held = marks_.Release(out);
      const ssize_t n = max > held ? ::read(fd_, out + held, max - held) : 0;
      in.bytes = held;
      if (n > 0) {
        in.bytes += static_cast<std::size_t>(n);
        in.filled = static_cast<std::size_t>(n) >= kTtyHeld;
      } else if (n < 0) {
        Failed(in);
      }
      return in;
    }
    // Marks: read raw, then take them out; an FF held from the last read may
    // come out beside the next byte, so read one byte less than there is room for.
    BYTE raw[4096];
    const std::size_t want = std::min(max - 1, sizeof raw);
    if (want == 0) return in;
    const ssize_t n = ::read(fd_, raw, want);
    if (n < 0) {
      Failed(in);
      return in;
    }
    // 0 is "nothing yet" with VMIN 0; a hang-up shows in poll (POLLHUP).
    in.bytes = marks_.Feed(raw, static_cast<std::size_t>(n), out, parityChecked_.load(), in);
    in.filled = static_cast<std::size_t>(n) >= kTtyHeld;
    return in;
  }

  LineOutput Write(const BYTE* data, std::size_t size) override {
    LineOutput o;
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) {
      o.bytes = static_cast<std::size_t>(n);
    } else if (DeviceGoneErrno(errno)) {
      o.hungUp = true;
      Fail("write");
      o.error = ERROR_IO_DEVICE;
    } else if (errno != EAGAIN && errno != EINTR) {
      o.error = Fail("write");
    }
    return o;
  }

  unsigned Wait(bool read, bool write, int wakeFd, std::optional<SerialClock::time_point> deadline) override {
    pollfd fds[2] = {};
    fds[0].fd = fd_;
    fds[0].events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    while (true) {
      const int r = PollUntil(fds, 2, deadline);
      if (r < 0) {
        if (errno == EINTR) continue;
        return kLineHangUp;  // a descriptor that cannot be polled is a dead line
      }
      if (r == 0) return kLineTimeout;
      unsigned bits = 0;
      if (fds[0].revents & POLLIN) bits |= kLineReadable;
      if (fds[0].revents & POLLOUT) bits |= kLineWritable;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) bits |= kLineHangUp;
      if (fds[1].revents & POLLIN) bits |= kLineWoken;
      return bits;
    }
  }

  DWORD Flush(bool rx, bool tx) override {
    if (rx) marks_.Reset();
    const int which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    if (::tcflush(fd_, which) != 0) return Fail("tcflush");
    return ERROR_SUCCESS;
  }

  DWORD Escape(DWORD function) override {
    int result = 0;
    switch (function) {
      case SETDTR: return Modem(TIOCMBIS, TIOCM_DTR);
      case CLRDTR: return Modem(TIOCMBIC, TIOCM_DTR);
      case SETRTS: return Modem(TIOCMBIS, TIOCM_RTS);
      case CLRRTS: return Modem(TIOCMBIC, TIOCM_RTS);
      case SETBREAK: result = ::ioctl(fd_, TIOCSBRK); break;
      case CLRBREAK: result = ::ioctl(fd_, TIOCCBRK); break;
      case SETXOFF: result = ::tcflow(fd_, TCIOFF); break;
      case SETXON: result = ::tcflow(fd_, TCION); break;
      default: return ERROR_INVALID_PARAMETER;
    }
    if (result == 0) return ERROR_SUCCESS;
    return Fail(function == SETBREAK ? "TIOCSBRK" : function == CLRBREAK ? "TIOCCBRK" : "tcflow");
  }

  DWORD InputQueued() override {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
  }

  DWORD OutputQueued() override {
    // A pty hands what is written straight to its other end and keeps no
    // output queue (TIOCOUTQ says 0 there, always): no need to ask.
    if (pty_) return 0;
    int n = 0;
    return ::ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<DWORD>(n) : 0;
  }

  DWORD CountedErrors() override {
    if (!counters_) return 0;
    serial_icounter_struct c{};
    if (::ioctl(fd_, TIOCGICOUNT, &c) != 0) {
      counters_ = false;  // a pty has no counters; do not ask again
      return 0;
    }
    DWORD e = 0;
    if (haveCounts_ && c.overrun != last_.overrun) e |= CE_OVERRUN;
    if (haveCounts_ && c.buf_overrun != last_.buf_overrun) e |= CE_RXOVER;
    last_ = c;
    haveCounts_ = true;
    return e;
  }

  void Release() override {
    ::flock(fd_, LOCK_UN);
    ::ioctl(fd_, TIOCNXCL);
  }

  // Takes the driver's counters once so that ClearCommError reports only what
  // happens from the open on.
  void StartCounters() { CountedErrors(); }

 private:
  // A device without modem lines (a pty: ENOTTY) refuses; the line set-up
  // does not fail for it, and EscapeCommFunction reports it to whoever asks.
  void SetLine(int bit, bool on) { ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); }

  DWORD Modem(unsigned long request, int bit) {
    if (::ioctl(fd_, request, &bit) != 0) return Fail(request == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC");
    return ERROR_SUCCESS;
  }

  // A call on the open line that failed: traced with the device, its path and
  // the call, as a failed open is, so that the trace says why beside the code
  // the caller reports. Reads errno.
  DWORD Fail(const char* call) const { return DeviceErrorFromErrno(name_, path_, call, errno); }

  // A failed read: EAGAIN and EINTR are "nothing yet", a device that has gone
  // (DeviceGoneErrno) a hang-up, traced once (the callers stop on it); any
  // other failure is traced and is that read's error.
  void Failed(LineInput& in) const {
    if (errno == EAGAIN || errno == EINTR) return;
    if (DeviceGoneErrno(errno)) {
      in.hungUp = true;
      Fail("read");
    } else {
      in.error = Fail("read");
    }
  }

  const UniqueFd owned_;  // closed with the line (and with it the flock)
  const int fd_;          // owned_'s descriptor
  const bool pty_;
  const std::wstring name_;  // "COM1:", for the trace
  const std::string path_;   // the tty the settings map it to
  // Read path (under the port's receive lock) and Flush.
  MarkParser marks_;
  // Set by Apply and WatchLineEvents (under the port's set-up lock), read by Read.
  std::atomic<bool> marksOn_{false};
  std::atomic<bool> parityChecked_{false};
  DCB lastDcb_{};
  bool counters_ = true;
  bool haveCounts_ = false;
  serial_icounter_struct last_{};
};

}  // namespace

std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, const std::string& path, DWORD& error) {
  // Another program that reads the line without a lock (a terminal program, a
  // modem manager's probe) would eat the module's answers: the open is refused
  // with the holder named, before the open moves a modem line.
  // Only a tty is looked for: /dev/null, say, is open everywhere, and the
  // open's own check refuses it as no tty.
  if (struct stat before{};
      ::stat(path.c_str(), &before) == 0 && S_ISCHR(before.st_mode) && TtyDriverFor(before.st_rdev).value_or(true)) {
    if (const std::string holders = PortHolders(before); !holders.empty()) {
      error = DeviceRefused(name, path + " is open in " + holders, ERROR_SHARING_VIOLATION);
      return nullptr;
    }
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    error = DeviceErrorFromErrno(name, path, "open", errno);
    return nullptr;
  }
  if (!::isatty(fd.Get())) {
    struct stat st {};
    const char* kind = ::fstat(fd.Get(), &st) == 0 ? FileKind(st.st_mode) : "not a device";
    error = DeviceRefused(name, path + ": isatty: not a terminal (" + kind + ")", ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    error = DeviceErrorFromErrno(name, path, "flock", errno);  // EWOULDBLOCK: held by someone else
    return nullptr;
  }
  ::ioctl(fd.Get(), TIOCEXCL);
  // Unix98 pty slaves have majors 136 to 143.
  struct stat st {};
  const bool pty = ::fstat(fd.Get(), &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  auto line = std::make_unique<TermiosLine>(std::move(fd), pty, name, path);

  DCB initial = DriverDefaultDcb();
  line->ReadBack(initial);
  initial.fParity = 0;
  if (const DWORD e = line->Apply(initial); e != ERROR_SUCCESS) {
    error = e;
    return nullptr;
  }
  line->StartCounters();
  return std::make_shared<SerialPort>(name, std::move(line), initial);
}

}  // namespace platform::linuxdev
