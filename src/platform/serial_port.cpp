// The serial driver's semantics over a SerialLine (see serial_port.h for the
// wake-up scheme).
//
// Read time-outs, as the handheld's driver defines them:
//   interval MAXDWORD, totals 0          return at once with what has arrived
//   interval MAXDWORD, multiplier MAXDWORD, 0 < constant < MAXDWORD
//                                        return as soon as a byte is there, else
//                                        after `constant` ms with nothing
//   totals (multiplier * n + constant)   return by that deadline with what came
//   interval (0 < i < MAXDWORD)          return when i ms pass between two bytes
//   all 0                                wait for the full count
// A write of n bytes ends by multiplier * n + constant ms, written in full or
// not (TRUE with the count); 0 and 0 is no time-out.
//
// Line events: EV_RXCHAR is a level (data is waiting), so bytes left queued by
// an earlier read wake the next WaitCommEvent at once; EV_BREAK and EV_ERR are
// remembered from the moment the read path meets them until reported or until
// SetCommMask starts afresh. A hang-up shows once as EV_ERR; afterwards reads,
// writes, waits and ClearCommError fail with ERROR_IO_DEVICE (data already received is still
// delivered first), so no caller is woken again and again.
#include "platform/serial_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/trace_internal.h"

namespace platform {
namespace {

// Input kept in the port beyond what the reads have taken. Past this the port
// stops draining the device, and the device's own flow control takes over.
constexpr std::size_t kRxLimit = 1 << 16;
constexpr std::size_t kPullChunk = 4096;

// One eventfd per thread, to wake that thread out of a blocking serial call.
class ThreadWaker {
 public:
  ThreadWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadWaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;
  int fd() const { return fd_; }
  void Drain() const {
    std::uint64_t value;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

ThreadWaker& ThisThreadWaker() {
  thread_local ThreadWaker waker;
  return waker;
}

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(v));
  return b;
}

std::optional<SerialClock::time_point> Earliest(std::optional<SerialClock::time_point> a,
                                                std::optional<SerialClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

// Registers the calling thread's eventfd with the port for the duration of one
// blocking call; mu_ must be held when it is made and when it ends.
class SerialPort::Registration {
 public:
  Registration(SerialPort& port, const ThreadWaker& waker) : port_(port), waker_(waker) {
    port_.waiters_.push_back(waker_.fd());
  }
  ~Registration() {
    auto& w = port_.waiters_;
    w.erase(std::find(w.begin(), w.end(), waker_.fd()));
    waker_.Drain();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  SerialPort& port_;
  const ThreadWaker& waker_;
};

DCB DriverDefaultDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fTXContinueOnXoff = 1;
  dcb.ByteSize = 8;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

SerialPort::SerialPort(std::wstring name, std::unique_ptr<SerialLine> line, const DCB& initial)
    : name_(std::move(name)), line_(std::move(line)), dcb_(initial) {}

SerialPort::~SerialPort() = default;

void SerialPort::WakeAllLocked() {
  const std::uint64_t one = 1;
  for (int fd : waiters_) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

void SerialPort::Closing() {
  line_->OnCall("CloseHandle");
  std::lock_guard lock(mu_);
  closed_ = true;
  WakeAllLocked();
  line_->Release();
}

void SerialPort::Pull(std::size_t max) {
  if (hungUp_ || rx_.size() >= kRxLimit) return;
  const std::size_t before = rx_.size();
  LineInput in = line_->Read(rx_, std::min(max, kRxLimit - rx_.size()));
  if (dcb_.fNull) {
    // Null stripping drops zero bytes as they arrive.
    auto first = rx_.begin() + static_cast<std::ptrdiff_t>(before);
    rx_.erase(std::remove(first, rx_.end(), BYTE{0}), rx_.end());
  }
  if (in.errors != 0) {
    errors_ |= in.errors;
    pendingEvents_ |= EV_ERR;
  }
  if (in.breakSeen) {
    errors_ |= CE_BREAK;
    pendingEvents_ |= EV_BREAK;
  }
  if (in.hungUp) hungUp_ = true;
}

DWORD SerialPort::TakeBuffered(BYTE* out, DWORD size) {
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, rx_.size()));
  std::copy_n(rx_.begin(), n, out);
  rx_.erase(rx_.begin(), rx_.begin() + n);
  return n;
}

void SerialPort::TraceBytes(const char* direction, const BYTE* data, std::size_t size) const {
  if (size == 0 || !CurrentSettings().traceBytes) return;
  std::wstring text = name_ + L" ";
  text += direction[0] == 't' ? L"tx" : L"rx";
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  for (std::size_t i = 0; i < size; ++i) {
    text += L' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  WriteTrace(text);
}

BOOL SerialPort::Read(void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  line_->OnCall("ReadFile(" + std::to_string(size) + ")");
  if (size == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);
  auto* out = static_cast<BYTE*>(buffer);

  std::unique_lock lock(mu_);
  // Ended before the final unlock: the registration must end under mu_.
  std::optional<Registration> registration;
  registration.emplace(*this, waker);
  const std::uint64_t abortGen = rxAbortGen_;
  const COMMTIMEOUTS t = timeouts_;
  const auto start = SerialClock::now();
  const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                      t.ReadTotalTimeoutConstant == 0;
  const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
  std::optional<SerialClock::time_point> total;
  if (firstByte) {
    total = start + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
  } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    const std::uint64_t ms = std::uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
    total = start + std::chrono::milliseconds(ms);
  }
  const bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
  SerialClock::time_point lastByte = start;

  DWORD got = 0;
  DWORD error = ERROR_SUCCESS;
  while (true) {
    DWORD now = TakeBuffered(out + got, size - got);
    if (got + now < size && !closed_ && rxAbortGen_ == abortGen) {
      Pull(std::max<std::size_t>(kPullChunk, size - got - now));
      now += TakeBuffered(out + got + now, size - got - now);
    }
    if (now > 0) {
      got += now;
      lastByte = SerialClock::now();
    }
    if (got == size) break;
    if (closed_ || rxAbortGen_ != abortGen) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (hungUp_) {
      if (got == 0) error = ERROR_IO_DEVICE;
      break;
    }
    if (atOnce || (firstByte && got > 0)) break;
    std::optional<SerialClock::time_point> deadline = total;
    if (interval && got > 0) deadline = Earliest(deadline, lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout));
    if (deadline && SerialClock::now() >= *deadline) break;
    lock.unlock();
    const unsigned r = line_->Wait(true, false, waker.fd(), deadline);
    lock.lock();
    if (r & kLineWoken) waker.Drain();
    if (r & kLineHangUp) hungUp_ = true;
  }
  registration.reset();
  lock.unlock();
  TraceBytes("rx", out, got);
  if (done) *done = got;
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::Write(const void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  line_->OnCall("WriteFile(" + std::to_string(size) + ")");
  if (size == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);
  const auto* data = static_cast<const BYTE*>(buffer);

  std::unique_lock lock(mu_);
  // Ended before the final unlock: the registration must end under mu_.
  std::optional<Registration> registration;
  registration.emplace(*this, waker);
  const std::uint64_t abortGen = txAbortGen_;
  const COMMTIMEOUTS t = timeouts_;
  std::optional<SerialClock::time_point> deadline;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
    const std::uint64_t ms = std::uint64_t{t.WriteTotalTimeoutMultiplier} * size + t.WriteTotalTimeoutConstant;
    deadline = SerialClock::now() + std::chrono::milliseconds(ms);
  }

  DWORD sent = 0;
  DWORD error = ERROR_SUCCESS;
  while (true) {
    if (closed_ || txAbortGen_ != abortGen) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (hungUp_) {
      error = ERROR_IO_DEVICE;
      break;
    }
    // The write itself runs without the port's mutex, so that a reader or an
    // event wait on the same handle is never held up by it.
    lock.unlock();
    const LineOutput o = line_->Write(data + sent, size - sent);
    lock.lock();
    sent += static_cast<DWORD>(o.bytes);
    if (o.hungUp) hungUp_ = true;
    if (o.error != ERROR_SUCCESS) {
      error = o.error;
      break;
    }
    if (sent == size || o.endNow) break;
    if (deadline && SerialClock::now() >= *deadline) break;
    if (o.bytes > 0) continue;
    lock.unlock();
    const unsigned r = line_->Wait(false, true, waker.fd(), deadline);
    lock.lock();
    if (r & kLineWoken) waker.Drain();
    if (r & kLineHangUp) hungUp_ = true;
  }
  registration.reset();
  lock.unlock();
  TraceBytes("tx", data, sent);
  if (done) *done = sent;
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::GetState(DCB* dcb) {
  line_->OnCall("GetCommState");
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  *dcb = dcb_;
  line_->ReadBack(*dcb);
  dcb->DCBlength = sizeof(DCB);
  return TRUE;
}

BOOL SerialPort::SetState(const DCB* dcb) {
  line_->OnCall("SetCommState");
  if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
      dcb->StopBits > TWOSTOPBITS)
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  if (const DWORD e = line_->Apply(*dcb); e != ERROR_SUCCESS) return Fail(e);
  dcb_ = *dcb;
  return TRUE;
}

BOOL SerialPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
  line_->OnCall("GetCommTimeouts");
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  *timeouts = timeouts_;
  return TRUE;
}

BOOL SerialPort::SetTimeouts(const COMMTIMEOUTS* timeouts) {
  line_->OnCall("SetCommTimeouts");
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  timeouts_ = *timeouts;
  line_->OnTimeouts(*timeouts);
  return TRUE;
}

BOOL SerialPort::Purge(DWORD flags) {
  line_->OnCall("PurgeComm(" + Hex(flags) + ")");
  if ((flags & ~DWORD{0x0F}) != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  line_->OnPurge(flags);
  if (flags & PURGE_RXABORT) ++rxAbortGen_;
  if (flags & PURGE_TXABORT) ++txAbortGen_;
  if (flags & PURGE_RXCLEAR) rx_.clear();
  DWORD error = ERROR_SUCCESS;
  if (flags & (PURGE_RXCLEAR | PURGE_TXCLEAR))
    error = line_->Flush((flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0);
  WakeAllLocked();
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::Escape(DWORD function) {
  line_->OnCall("EscapeCommFunction(" + std::to_string(function) + ")");
  switch (function) {
    case SETXOFF: case SETXON: case SETRTS: case CLRRTS: case SETDTR: case CLRDTR: case SETBREAK: case CLRBREAK:
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  line_->OnEscape(function);
  if (const DWORD e = line_->Escape(function); e != ERROR_SUCCESS) return Fail(e);
  return TRUE;
}

BOOL SerialPort::Setup(DWORD inQueue, DWORD outQueue) {
  // The Linux driver sizes its own queues; the sizes are only remembered.
  line_->OnCall("SetupComm(" + std::to_string(inQueue) + "," + std::to_string(outQueue) + ")");
  std::lock_guard lock(mu_);
  inQueue_ = inQueue;
  outQueue_ = outQueue;
  return TRUE;
}

BOOL SerialPort::SetMask(DWORD mask) {
  line_->OnCall("SetCommMask(" + Hex(mask) + ")");
  std::lock_guard lock(mu_);
  mask_ = mask;
  ++maskGen_;
  pendingEvents_ = 0;
  WakeAllLocked();
  return TRUE;
}

BOOL SerialPort::GetMask(DWORD* mask) {
  line_->OnCall("GetCommMask");
  if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mu_);
  *mask = mask_;
  return TRUE;
}

BOOL SerialPort::WaitEvent(DWORD* events) {
  line_->OnCall("WaitCommEvent");
  if (events == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *events = 0;
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);

  std::unique_lock lock(mu_);
  const DWORD mask = mask_;
  if (mask == 0) return Fail(ERROR_INVALID_PARAMETER);
  Registration registration(*this, waker);
  const std::uint64_t maskGen = maskGen_;
  while (true) {
    if (closed_) return Fail(ERROR_OPERATION_ABORTED);
    if (maskGen_ != maskGen) return TRUE;  // SetCommMask from another thread: events 0
    DWORD fired = pendingEvents_ & mask;
    if ((mask & EV_RXCHAR) && !rx_.empty()) fired |= EV_RXCHAR;
    if (fired == 0) {
      Pull(kPullChunk);
      fired = pendingEvents_ & mask;
      if ((mask & EV_RXCHAR) && !rx_.empty()) fired |= EV_RXCHAR;
    }
    if (fired != 0) {
      pendingEvents_ &= ~fired;
      *events = fired;
      return TRUE;
    }
    if (hungUp_) {
      if (!hangUpReported_ && (mask & EV_ERR)) {
        hangUpReported_ = true;
        *events = EV_ERR;
        return TRUE;
      }
      return Fail(ERROR_IO_DEVICE);
    }
    // With input held back (the port's store is full and the mask does not
    // ask for it) only a wake-up can change anything: do not poll the device.
    const bool watchInput = rx_.size() < kRxLimit;
    lock.unlock();
    const unsigned r = line_->Wait(watchInput, false, waker.fd(), std::nullopt);
    lock.lock();
    if (r & kLineWoken) waker.Drain();
    if (r & kLineHangUp) hungUp_ = true;
  }
}

BOOL SerialPort::ClearError(DWORD* errors, COMSTAT* status) {
  line_->OnCall("ClearCommError");
  std::lock_guard lock(mu_);
  const DWORD e = errors_ | line_->CountedErrors();
  errors_ = 0;
  if (errors) *errors = e;
  if (status) {
    *status = COMSTAT{};
    DWORD in = 0, out = 0;
    line_->Queues(in, out);
    status->cbInQue = static_cast<DWORD>(rx_.size()) + in;
    status->cbOutQue = out;
  }
  // The line error that a hang-up showed as is told apart from a real one here:
  // the state is cleared as ever, and the call fails as the port's others do.
  if (hungUp_) return Fail(ERROR_IO_DEVICE);
  return TRUE;
}

}  // namespace platform
