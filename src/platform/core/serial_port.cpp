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
#include "platform/core/serial_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/core/recorder.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"

namespace platform {
namespace {

// Input kept in the port beyond what the reads have taken. Past this the port
// stops draining the device, and the device's own flow control takes over.
constexpr std::size_t kRxLimit = 1 << 16;
// A read with marks on needs two bytes of room for one from the device (an FF
// held back from the last read may come out beside it), so the store counts
// as full one byte early: a full store is one that no read can add to, and a
// wait on it must stop polling the device.
constexpr std::size_t kRxFull = kRxLimit - 1;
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

BYTE* ByteQueue::Space(std::size_t n) {
  if (head_ == tail_) head_ = tail_ = 0;
  if (buf_.size() - tail_ < n) {
    if (head_ > 0) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (buf_.size() - tail_ < n) buf_.resize(tail_ + n);
  }
  return buf_.data() + tail_;
}

std::size_t ByteQueue::Take(BYTE* out, std::size_t n) {
  n = std::min(n, size());
  if (n == 0) return 0;
  std::memcpy(out, buf_.data() + head_, n);
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
  return n;
}

// Holds the calling thread's eventfd in a side's wake slot for one blocking call.
class SerialPort::WakeSlot {
 public:
  WakeSlot(Slot& slot, int fd) : slot_(slot) {
    std::lock_guard lock(slot_.mu);
    slot_.fd = fd;
  }
  ~WakeSlot() {
    std::lock_guard lock(slot_.mu);
    slot_.fd = -1;
  }
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

 private:
  Slot& slot_;
};

void SerialPort::Wake(Slot& slot) {
  std::lock_guard lock(slot.mu);
  if (slot.fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(slot.fd, &one, sizeof one);
}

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

SerialPort::SerialPort(std::wstring name, std::unique_ptr<SerialLine> line, const DCB& initial,
                       std::unique_ptr<SerialPortRecord> record)
    : name_(std::move(name)),
      line_(recording::Tap(name_, std::move(line), initial)),
      record_(std::move(record)),
      traceBytes_(CurrentSettings().traceBytes),
      dcb_(initial) {
  nullStrip_.store(initial.fNull != 0);
}

SerialPort::~SerialPort() = default;

void SerialPort::OnCall(const char* call) const {
  if (record_) record_->Call(call);
}

void SerialPort::OnCall(const char* call, DWORD arg) const {
  if (record_) record_->Call(std::string(call) + "(" + std::to_string(arg) + ")");
}

void SerialPort::Closing() {
  OnCall("CloseHandle");
  closed_.store(true);
  Wake(readerSlot_);
  Wake(writerSlot_);
  line_->Release();
}

std::size_t SerialPort::Receive(BYTE* out, std::size_t max) {
  if (hungUp_.load() || max == 0) return 0;
  const LineInput in = line_->Read(out, max);
  // Less than asked: the device had no more just now, unless the read emptied
  // a full device (a tty holds less than a take-in), which refills at once.
  drained_ = in.bytes < max && !in.filled;
  std::size_t n = in.bytes;
  if (n > 0 && nullStrip_.load()) n = static_cast<std::size_t>(std::remove(out, out + n, BYTE{0}) - out);
  if (in.errors != 0) {
    errors_ |= in.errors;
    pendingEvents_ |= EV_ERR;
  }
  if (in.breakSeen) {
    errors_ |= CE_BREAK;
    pendingEvents_ |= EV_BREAK;
  }
  if (in.hungUp) hungUp_.store(true);
  // Another failure: the next read or event wait that looks reports it, once.
  if (in.error != 0 && !in.hungUp) readError_ = in.error;
  return n;
}

DWORD SerialPort::TakeReadError() { return std::exchange(readError_, DWORD{0}); }

bool DeviceGoneErrno(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void SerialPort::Pull(std::size_t max) {
  if (rx_.size() >= kRxFull) return;
  max = std::min(max, kRxLimit - rx_.size());
  rx_.Commit(Receive(rx_.Space(max), max));
}

DWORD SerialPort::TakeBuffered(BYTE* out, DWORD size) { return static_cast<DWORD>(rx_.Take(out, size)); }

void SerialPort::TraceBytes(const char* direction, const BYTE* data, std::size_t size) const {
  if (size == 0 || !traceBytes_) return;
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
  OnCall("ReadFile", size);
  if (size == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);
  auto* out = static_cast<BYTE*>(buffer);

  std::lock_guard reader(readerMu_);
  // The wake slot is filled only before the call first blocks (most reads
  // never do); the abort and close are checked again once it is filled.
  std::optional<WakeSlot> slot;
  const std::uint64_t abortGen = rxAbortGen_.load();
  std::unique_lock rx(rxMu_);
  const COMMTIMEOUTS t = rxTimeouts_;
  const bool atOnce =
      t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
  // The clock is read only for the deadlines the time-outs set.
  std::optional<SerialClock::time_point> total;
  if (firstByte) {
    total = SerialClock::now() + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
  } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    const std::uint64_t ms = std::uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
    total = SerialClock::now() + std::chrono::milliseconds(ms);
  }
  const bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
  SerialClock::time_point lastByte;

  DWORD got = 0;
  DWORD error = ERROR_SUCCESS;
  lookedJustNow_ = false;
  while (true) {
    DWORD now = TakeBuffered(out + got, size - got);
    // The device is asked again unless it had nothing more at the last look and
    // this pass has bytes to return anyway; a read never comes back empty
    // without asking, and one that waits asks again once the device is readable.
    if (got + now < size && (!drained_ || now == 0) && !closed_.load() && rxAbortGen_.load() == abortGen) {
      const std::size_t want = size - got - now;
      if (rx_.empty() && want >= kPullChunk) {
        // A large read goes straight into the caller's buffer.
        now += static_cast<DWORD>(Receive(out + got + now, want));
      } else {
        // A small one takes in a chunk, so that the next reads find it queued.
        Pull(kPullChunk);
        now += TakeBuffered(out + got + now, static_cast<DWORD>(want));
      }
    }
    if (now > 0) {
      got += now;
      if (interval) lastByte = SerialClock::now();
    }
    if (got == size) break;
    if (closed_.load() || rxAbortGen_.load() != abortGen) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    // A failed read of the device ends this one: with its error when it
    // brought nothing, else the bytes it has (the next read reports nothing).
    if (const DWORD failed = TakeReadError(); failed != 0) {
      if (got == 0) error = failed;
      break;
    }
    if (hungUp_.load()) {
      if (got == 0) error = ERROR_IO_DEVICE;
      break;
    }
    if (atOnce || (firstByte && got > 0)) break;
    std::optional<SerialClock::time_point> deadline = total;
    if (interval && got > 0) deadline = Earliest(deadline, lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout));
    if (deadline && SerialClock::now() >= *deadline) break;
    if (!slot) {
      slot.emplace(readerSlot_, waker.fd());
      if (closed_.load() || rxAbortGen_.load() != abortGen) {
        error = ERROR_OPERATION_ABORTED;
        break;
      }
    }
    rx.unlock();
    const unsigned r = line_->Wait(true, false, waker.fd(), deadline);
    rx.lock();
    if (r & kLineWoken) waker.Drain();
    if (r & kLineReadable) drained_ = false;
    if (r & kLineHangUp) hungUp_.store(true);
  }
  rx.unlock();
  TraceBytes("rx", out, got);
  if (done) *done = got;
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::Write(const void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  OnCall("WriteFile", size);
  if (size == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);
  const auto* data = static_cast<const BYTE*>(buffer);

  std::lock_guard writer(writerMu_);
  // Filled only before the write first blocks, as in Read.
  std::optional<WakeSlot> slot;
  const std::uint64_t abortGen = txAbortGen_.load();
  COMMTIMEOUTS t;
  {
    std::lock_guard cfg(txCfgMu_);
    t = txTimeouts_;
  }
  std::optional<SerialClock::time_point> deadline;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
    const std::uint64_t ms = std::uint64_t{t.WriteTotalTimeoutMultiplier} * size + t.WriteTotalTimeoutConstant;
    deadline = SerialClock::now() + std::chrono::milliseconds(ms);
  }

  DWORD sent = 0;
  DWORD error = ERROR_SUCCESS;
  while (true) {
    if (closed_.load() || txAbortGen_.load() != abortGen) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (hungUp_.load()) {
      error = ERROR_IO_DEVICE;
      break;
    }
    const LineOutput o = line_->Write(data + sent, size - sent);
    sent += static_cast<DWORD>(o.bytes);
    if (o.hungUp) hungUp_.store(true);
    if (o.error != ERROR_SUCCESS) {
      error = o.error;
      break;
    }
    if (sent == size || o.endNow) break;
    if (deadline && SerialClock::now() >= *deadline) break;
    if (o.bytes > 0) continue;
    if (!slot) {
      slot.emplace(writerSlot_, waker.fd());
      if (closed_.load() || txAbortGen_.load() != abortGen) {
        error = ERROR_OPERATION_ABORTED;
        break;
      }
    }
    const unsigned r = line_->Wait(false, true, waker.fd(), deadline);
    if (r & kLineWoken) waker.Drain();
    if (r & kLineHangUp) hungUp_.store(true);
  }
  TraceBytes("tx", data, sent);
  if (done) *done = sent;
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::GetState(DCB* dcb) {
  OnCall("GetCommState");
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard setup(setupMu_);
  {
    std::lock_guard cfg(cfgMu_);
    *dcb = dcb_;
  }
  line_->ReadBack(*dcb);
  dcb->DCBlength = sizeof(DCB);
  return TRUE;
}

BOOL SerialPort::SetState(const DCB* dcb) {
  OnCall("SetCommState");
  if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
      dcb->StopBits > TWOSTOPBITS)
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard setup(setupMu_);
  if (const DWORD e = line_->Apply(*dcb); e != ERROR_SUCCESS) return Fail(e);
  std::lock_guard cfg(cfgMu_);
  dcb_ = *dcb;
  nullStrip_.store(dcb->fNull != 0);
  return TRUE;
}

BOOL SerialPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
  OnCall("GetCommTimeouts");
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard cfg(cfgMu_);
  *timeouts = timeouts_;
  return TRUE;
}

BOOL SerialPort::SetTimeouts(const COMMTIMEOUTS* timeouts) {
  OnCall("SetCommTimeouts");
  if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard cfg(cfgMu_);
    timeouts_ = *timeouts;
  }
  {
    std::lock_guard rx(rxMu_);
    rxTimeouts_ = *timeouts;
  }
  {
    std::lock_guard tx(txCfgMu_);
    txTimeouts_ = *timeouts;
  }
  if (record_) record_->Timeouts(*timeouts);
  return TRUE;
}

BOOL SerialPort::Purge(DWORD flags) {
  if (record_) record_->Call("PurgeComm(" + Hex(flags) + ")");
  if ((flags & ~DWORD{0x0F}) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (record_) record_->Purge(flags);
  if (flags & PURGE_RXABORT) rxAbortGen_.fetch_add(1);
  if (flags & PURGE_TXABORT) txAbortGen_.fetch_add(1);
  DWORD error = ERROR_SUCCESS;
  if (flags & PURGE_RXCLEAR) {
    std::lock_guard rx(rxMu_);
    rx_.Clear();
    lookedJustNow_ = false;
    error = line_->Flush(true, (flags & PURGE_TXCLEAR) != 0);
  } else if (flags & PURGE_TXCLEAR) {
    error = line_->Flush(false, true);
  }
  if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) Wake(readerSlot_);
  if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) Wake(writerSlot_);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL SerialPort::Escape(DWORD function) {
  OnCall("EscapeCommFunction", function);
  switch (function) {
    case SETXOFF:
    case SETXON:
    case SETRTS:
    case CLRRTS:
    case SETDTR:
    case CLRDTR:
    case SETBREAK:
    case CLRBREAK: break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  if (const DWORD e = line_->Escape(function); e != ERROR_SUCCESS) return Fail(e);
  return TRUE;
}

BOOL SerialPort::Setup(DWORD inQueue, DWORD outQueue) {
  // The Linux driver sizes its own queues; the sizes are only remembered.
  if (record_) record_->Call("SetupComm(" + std::to_string(inQueue) + "," + std::to_string(outQueue) + ")");
  std::lock_guard cfg(cfgMu_);
  inQueue_ = inQueue;
  outQueue_ = outQueue;
  return TRUE;
}

BOOL SerialPort::SetMask(DWORD mask) {
  if (record_) record_->Call("SetCommMask(" + Hex(mask) + ")");
  {
    // Breaks and line errors are looked for only while someone asks for them.
    std::lock_guard setup(setupMu_);
    const bool watch = (mask & (EV_BREAK | EV_ERR)) != 0;
    if (watch != watchingLineEvents_) {
      line_->WatchLineEvents(watch);
      watchingLineEvents_ = watch;
    }
  }
  {
    std::lock_guard rx(rxMu_);
    pendingEvents_ = 0;
    mask_.store(mask);
    maskGen_.fetch_add(1);
  }
  Wake(readerSlot_);
  return TRUE;
}

BOOL SerialPort::GetMask(DWORD* mask) {
  OnCall("GetCommMask");
  if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *mask = mask_.load();
  return TRUE;
}

BOOL SerialPort::WaitEvent(DWORD* events) {
  OnCall("WaitCommEvent");
  if (events == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *events = 0;
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd() < 0) return Fail(ERROR_TOO_MANY_OPEN_FILES);

  std::lock_guard reader(readerMu_);
  // Filled only before the wait first blocks, as in Read.
  std::optional<WakeSlot> slot;
  std::unique_lock rx(rxMu_);
  const DWORD mask = mask_.load();
  if (mask == 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::uint64_t maskGen = maskGen_.load();
  while (true) {
    if (closed_.load()) return Fail(ERROR_OPERATION_ABORTED);
    if (maskGen_.load() != maskGen) return TRUE;  // SetCommMask from another thread: events 0
    DWORD fired = pendingEvents_ & mask;
    if ((mask & EV_RXCHAR) && !rx_.empty()) fired |= EV_RXCHAR;
    // A device that had nothing more at the last look is polled before it is
    // read: an idle port costs one poll and one read per arrival, a busy one a
    // read per chunk.
    bool tookIn = false;
    if (fired == 0 && !drained_) {
      Pull(kPullChunk);
      tookIn = true;
      fired = pendingEvents_ & mask;
      if ((mask & EV_RXCHAR) && !rx_.empty()) fired |= EV_RXCHAR;
    }
    if (fired != 0) {
      pendingEvents_ &= ~fired;
      *events = fired;
      lookedJustNow_ = tookIn && drained_;
      return TRUE;
    }
    // A read of the device failed and nothing came: the wait fails with it,
    // once, instead of polling a device that fails every read.
    if (const DWORD failed = TakeReadError(); failed != 0) return Fail(failed);
    if (hungUp_.load()) {
      if (!hangUpReported_ && (mask & EV_ERR)) {
        hangUpReported_ = true;
        *events = EV_ERR;
        return TRUE;
      }
      return Fail(ERROR_IO_DEVICE);
    }
    // With input held back (the port's store is full and the mask does not
    // ask for it) only a wake-up can change anything: do not poll the device.
    const bool watchInput = rx_.size() < kRxFull;
    if (!slot) {
      slot.emplace(readerSlot_, waker.fd());
      continue;  // the close and a new mask are checked again at the top
    }
    rx.unlock();
    const unsigned r = line_->Wait(watchInput, false, waker.fd(), std::nullopt);
    rx.lock();
    if (r & kLineWoken) waker.Drain();
    if (r & (kLineReadable | kLineHangUp)) drained_ = false;
    if (r & kLineHangUp) hungUp_.store(true);
  }
}

BOOL SerialPort::ClearError(DWORD* errors, COMSTAT* status) {
  OnCall("ClearCommError");
  std::lock_guard rx(rxMu_);
  // The input count is what the port holds after taking in, without waiting,
  // what the device has: a read, which the reads that follow then need not make
  // (asking the device for its count instead would contend with its receiver).
  // Right after a WaitCommEvent that took in all the device had, the port's
  // count is as fresh as another read would make it, and that read (one per
  // arrival for a caller that sizes its reads so) is left out, once.
  if (status && !lookedJustNow_) Pull(kPullChunk);
  lookedJustNow_ = false;
  const DWORD e = errors_ | line_->CountedErrors();
  errors_ = 0;
  if (errors) *errors = e;
  if (status) {
    *status = COMSTAT{};
    status->cbInQue = static_cast<DWORD>(rx_.size()) + (rx_.size() >= kRxFull ? line_->InputQueued() : 0);
    status->cbOutQue = line_->OutputQueued();
  }
  // The line error that a hang-up showed as is told apart from a real one here:
  // the state is cleared as ever, and the call fails as the port's others do.
  if (hungUp_) return Fail(ERROR_IO_DEVICE);
  return TRUE;
}

}  // namespace platform
