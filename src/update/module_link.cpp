// The module link on "COM1:": open and configure, close, purge, single bytes,
// blocks and the wait for one byte value.
//
// The port is opened exclusively and set to 115200 bit/s, 8 data bits, no parity,
// the platform's code for one and a half stop bits, DTR and RTS raised, with
// reads that return at once with what has arrived and writes bounded by
// 10 ms per byte + 1000 ms.
//
// WaitForByte blocks in WaitCommEvent for a character, break or line error, reads
// what has arrived, and goes back to WaitCommEvent when nothing is left (the
// platform reports EV_RXCHAR for as long as bytes are waiting, so queued bytes
// wake it at once). The time limits come from one watchdog thread that lives as
// long as the link is open: a wait arms it with its deadline and disarms it on
// leaving. Once an armed deadline has passed the watchdog wakes the event wait,
// and keeps waking it every 20 ms until the waiter has disarmed
// (platform::RepeatWakeUntilLeft), so a wake that lands just before the waiter
// enters WaitCommEvent is not lost. A wait with a notice arms the moment of
// its next notice instead (2 s, then every second), tells how long it has
// lasted when woken there, and arms the next one, the deadline last. The limits count on the platform clock, as
// Sleep does; the block write's bound, the port's own write time-out, counts
// real time as the port does.
//
// A hang-up shows once as EV_ERR; ClearCommError, the event wait, reads and
// writes then fail with ERROR_IO_DEVICE. The first call that meets such a
// failure latches the link as gone.
#include "update/module_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/trace.h"
#include "platform/comm_wake.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/threads.h"

namespace {

ModuleLinkState& Link() { return CurrentModuleLink(); }

constexpr WCHAR kPortName[] = L"COM1:";
// How often the watchdog repeats its wake once the limit has passed.
constexpr std::chrono::milliseconds kWakeRepeat{20};

using LimitClock = platform::Clock;
using WriteClock = std::chrono::steady_clock;

void FillLineSettings(DCB& dcb) {
  // The record is zero-filled; only these fields are set.
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = CBR_115200;
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = 0;
  dcb.XonLim = 0;
  dcb.XoffLim = 0;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONE5STOPBITS;
}

// A refused configuration: describe it, and close the port so that the next
// open does not find "COM1:" held by this very process.
// Link().failure after a failed call of the open: `doing` and the
// platform's reason, else the link's own description.
void NoteOpenFailure(LPCWSTR doing) {
  const std::wstring why = platform::LastDeviceFailure();
  if (why.empty())
    Link().failure = Failure(Link().error);
  else
    Link().failure = Failure(why).Prefix(Formatted(L"%s %s ", doing, Link().port->portName));
}

bool FailOpen(LPCWSTR what) {
  const DWORD error = GetLastError();
  Link().error = Formatted(what, static_cast<int>(error), Link().port->portName);
  NoteOpenFailure(L"cannot set up");
  CloseHandle(Link().port->portHandle);
  Link().port->portHandle = nullptr;
  return false;
}

}  // namespace

// The watchdog of the open link. Guarded by its mutex.
struct LinkWatchdog {
  std::mutex mutex;
  std::condition_variable changed;
  HANDLE port = nullptr;
  std::optional<LimitClock::time_point> deadline;  // armed by the waiting thread
  unsigned armings = 0;                            // counts every arm and disarm
  bool stop = false;
  HANDLE thread = nullptr;  // touched only by open and close
};

ModuleLinkState::ModuleLinkState() : watchdog(std::make_unique<LinkWatchdog>()) {}
ModuleLinkState::~ModuleLinkState() = default;

namespace {

DWORD WatchdogThread(LPVOID parameter) {
  LinkWatchdog& w = *static_cast<LinkWatchdog*>(parameter);
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.stop) return 0;
    if (!w.deadline) {
      w.changed.wait(lock);
    } else if (LimitClock::now() < *w.deadline) {
      w.changed.wait_until(lock, platform::RealMoment(*w.deadline));
    } else {
      // The waiter has passed its limit: wake it until it has disarmed (or
      // armed anew, for a wait of its own).
      const unsigned passed = w.armings;
      platform::RepeatWakeUntilLeft(
          kWakeRepeat,
          [&] {
            const HANDLE port = w.port;
            lock.unlock();
            SetCommMask(port, kLinkEventMask);
            lock.lock();
          },
          [&] { return w.stop || w.armings != passed; },
          [&](std::chrono::milliseconds repeat) { w.changed.wait_for(lock, repeat); });
    }
  }
}

bool StartWatchdog(HANDLE port) {
  LinkWatchdog& w = *Link().watchdog;
  {
    std::lock_guard lock(w.mutex);
    w.port = port;
    w.deadline.reset();
    w.stop = false;
  }
  w.thread = CreateThread(nullptr, 0, WatchdogThread, &w, 0, nullptr);
  return w.thread != nullptr;
}

void StopWatchdog() {
  LinkWatchdog& w = *Link().watchdog;
  if (w.thread == nullptr) return;
  {
    std::lock_guard lock(w.mutex);
    w.stop = true;
  }
  w.changed.notify_all();
  WaitForSingleObject(w.thread, INFINITE);
  CloseHandle(w.thread);
  w.thread = nullptr;
}

// Arms the watchdog for one wait; disarms it when the wait is left. A wait
// that also wants to be woken sooner (for its notice) arms that moment again
// each time.
class ArmedDeadline {
 public:
  explicit ArmedDeadline(LimitClock::time_point deadline) : w_(*Link().watchdog) { Arm(deadline); }
  void Arm(LimitClock::time_point deadline) {
    {
      std::lock_guard lock(w_.mutex);
      w_.deadline = deadline;
      ++w_.armings;
    }
    w_.changed.notify_all();
  }
  ~ArmedDeadline() {
    {
      std::lock_guard lock(w_.mutex);
      w_.deadline.reset();
      ++w_.armings;
    }
    w_.changed.notify_all();
  }
  ArmedDeadline(const ArmedDeadline&) = delete;
  ArmedDeadline& operator=(const ArmedDeadline&) = delete;

 private:
  LinkWatchdog& w_;
};

// A failed call on the link: the port cannot be used any more when the error
// is that of a device that has gone (hung up or unplugged: ERROR_IO_DEVICE;
// removed: ERROR_DEV_NOT_EXIST). Any other failure is the call's alone.
bool GoneError(DWORD error) { return error == ERROR_IO_DEVICE || error == ERROR_DEV_NOT_EXIST; }

void NoteGone(LPCWSTR call, DWORD error) {
  if (!Link().gone.exchange(true))
    Trace(L"%s %s failed, error code: 0x%08lX; the port has gone\r\n", Link().port->portName, call, error);
}

}  // namespace

bool OpenModuleLink() {
  // An earlier record whose port is still open would keep "COM1:" held.
  CloseModuleLink();
  ModuleLinkState& link = Link();
  link.port = nullptr;
  link.port = std::make_unique<ModulePort>();  // value-initialised: zero-filled
  ModulePort& port = *link.port;
  link.error.clear();
  link.failure = Failure();
  link.gone = false;

  wsprintfW(port.portName, L"%s", kPortName);
  FillLineSettings(port.lineSettings);

  Trace(L"Open : %s\r\n", port.portName);

  port.portHandle = CreateFileW(port.portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port.portHandle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    port.portHandle = nullptr;
    Link().error = Formatted(L"Error (%d) opening %s", static_cast<int>(error), port.portName);
    NoteOpenFailure(L"cannot open");
    return false;
  }

  PurgeComm(port.portHandle, kLinkPurgeAll);

  if (!SetCommState(port.portHandle, &port.lineSettings)) return FailOpen(L"Error (%d) configuring %s");

  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(port.portHandle, &timeouts);
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = kLinkWriteMsPerByte;
  timeouts.WriteTotalTimeoutConstant = kLinkWriteConstantMs;
  if (!SetCommTimeouts(port.portHandle, &timeouts))
    return FailOpen(L"Error (%d) setting comm port timeout parameters %s");

  EscapeCommFunction(port.portHandle, SETDTR);
  EscapeCommFunction(port.portHandle, SETRTS);
  SetupComm(port.portHandle, kLinkQueueSize, kLinkQueueSize);

  // The waits' time limits. Without a watchdog a silent module would hold the
  // update for good, so a link without one is not opened.
  if (!StartWatchdog(port.portHandle)) {
    const DWORD error = GetLastError();
    Trace(L"Cannot start the watchdog of %s, error code: 0x%08lX\r\n", port.portName, error);
    SetLastError(error);
    return FailOpen(L"Error (%d) starting the watchdog of %s");
  }
  return true;
}

void CloseModuleLink() {
  StopWatchdog();
  if (!Link().port || Link().port->portHandle == nullptr) return;
  PurgeComm(Link().port->portHandle, kLinkPurgeAll);
  CloseHandle(Link().port->portHandle);
  Link().port->portHandle = nullptr;
}

void ClearModuleLink() { PurgeComm(Link().port->portHandle, kLinkPurgeAll); }

bool ModuleLinkGone() { return Link().gone; }

bool SendByte(BYTE value) {
  DWORD written = 0;
  DWORD error = ERROR_SUCCESS;
  if (!WriteFile(Link().port->portHandle, &value, 1, &written, nullptr)) {
    error = GetLastError();
    written = 0;
  }
  Trace(L" %d char : %X h sent \r\n", static_cast<int>(written), static_cast<unsigned>(value));
  if (GoneError(error)) NoteGone(L"WriteFile", error);
  return !Link().gone;
}

DWORD WriteBlock(const BYTE* buffer, DWORD length) {
  const HANDLE port = Link().port->portHandle;
  // The same bound as a single write of the whole block would have.
  const auto deadline =
      WriteClock::now() +
      std::chrono::milliseconds(kLinkWriteMsPerByte * static_cast<std::uint64_t>(length) + kLinkWriteConstantMs);
  DWORD total = 0;
  while (total < length) {
    DWORD written = 0;
    if (!WriteFile(port, buffer + total, length - total, &written, nullptr)) {
      const DWORD error = GetLastError();
      if (GoneError(error)) NoteGone(L"WriteFile", error);
      break;
    }
    total += written;
    // A write that moved nothing ran into its own time-out: the line is stuck.
    if (written == 0 || WriteClock::now() >= deadline) break;
  }
  return total;
}

ByteWait WaitForByte(BYTE value, std::chrono::milliseconds limit, ByteWaitDetail* detail, const WaitNotice& notice) {
  const ModulePort& link = *Link().port;
  const HANDLE port = link.portHandle;
  const auto start = LimitClock::now();
  const auto deadline = start + limit;
  // The next notice is due then; past the deadline there is none.
  auto nextNotice = start + kWaitNoticeAfter;
  const bool notices = static_cast<bool>(notice) && nextNotice < deadline;
  ByteWaitDetail seen;
  if (detail == nullptr) detail = &seen;
  std::string* const collected = detail->collected;
  *detail = ByteWaitDetail{};
  detail->collected = collected;

  Trace(L"Waiting for char -> %X h\r\n", static_cast<unsigned>(value));
  if (Link().gone) return ByteWait::PortGone;
  SetCommMask(port, kLinkEventMask);
  // The watchdog wakes the wait at its next notice, or at its deadline.
  ArmedDeadline armed(notices ? nextNotice : deadline);
  auto tell = [&] {
    if (!notices) return;
    const auto now = LimitClock::now();
    if (now < nextNotice || nextNotice >= deadline) return;
    notice(std::chrono::floor<std::chrono::seconds>(now - start));
    while (nextNotice <= now) nextNotice += kWaitNoticeEvery;
    armed.Arm(nextNotice < deadline ? nextNotice : deadline);
  };

  auto silence = [&] {
    Trace(L"No char %X h within %d ms\r\n", static_cast<unsigned>(value), static_cast<int>(limit.count()));
    return ByteWait::Silence;
  };
  // A port that has gone ends the wait for good (waiting again would fail
  // again at once); any other failure of the event wait or a read is a line
  // error of this wait, as a break is: the platform has traced the device, its
  // path, the call and why.
  auto failed = [&](LPCWSTR call) {
    const DWORD error = GetLastError();
    if (GoneError(error)) {
      NoteGone(call, error);
      return ByteWait::PortGone;
    }
    Trace(L"%s %s failed, error code: 0x%08lX; a line error\r\n", link.portName, call, error);
    return ByteWait::LineEvent;
  };

  for (;;) {
    if (LimitClock::now() >= deadline) return silence();
    tell();

    DWORD events = 0;
    if (!WaitCommEvent(port, &events, nullptr)) return failed(L"WaitCommEvent");
    if (events == 0) continue;  // woken by the watchdog; the limit and the notice are checked above
    if ((events & ~EV_RXCHAR) != 0) {
      DWORD errors = 0;
      COMSTAT status{};
      // Only the error state's reset matters, unless the line error was the
      // port going away, which ClearCommError reports as its own failure.
      if (!ClearCommError(port, &errors, &status) && GoneError(GetLastError())) return failed(L"ClearCommError");
    }
    if ((events & EV_RXCHAR) == 0) {
      Trace(L"None byte got from TARN01 !!\r\n");
      return ByteWait::LineEvent;
    }

    // Under the link's time-outs a read returns at once, with one byte or none;
    // once none is left the wait goes back to WaitCommEvent (EV_RXCHAR is
    // reported for as long as bytes are waiting).
    for (;;) {
      BYTE byte = 0;
      DWORD got = 0;
      if (!ReadFile(port, &byte, 1, &got, nullptr)) return failed(L"ReadFile");
      if (got != 1) break;
      Trace(L"A byte got from TARN02A : %c , %X h\r\n", static_cast<WCHAR>(byte), static_cast<unsigned>(byte));
      if (collected != nullptr) collected->push_back(static_cast<char>(byte));
      if (byte == value) return ByteWait::Received;
      ++detail->otherBytes;
      detail->lastOther = byte;
      // A module that keeps talking without the awaited byte is as good as silent.
      if (LimitClock::now() >= deadline) return silence();
    }
  }
}
