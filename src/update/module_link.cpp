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
// wake it at once). A watchdog thread wakes the event wait once the caller's
// limit has passed; it keeps waking it every few milliseconds after the limit,
// so a wake that lands just before the waiter enters WaitCommEvent is not lost.
#include "update/module_link.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/trace.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"

std::unique_ptr<ModulePort> ModuleLink;
WCHAR ModuleLinkError[96];

namespace {

constexpr WCHAR kPortName[] = L"COM1:";
// How often the watchdog repeats its wake once the limit has passed.
constexpr std::chrono::milliseconds kWakeRepeat{20};

using Clock = std::chrono::steady_clock;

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
bool FailOpen(LPCWSTR what) {
  const DWORD error = GetLastError();
  wsprintfW(ModuleLinkError, what, static_cast<int>(error), ModuleLink->portName);
  CloseHandle(ModuleLink->portHandle);
  ModuleLink->portHandle = nullptr;
  return false;
}

// Wakes WaitCommEvent on `port` once `deadline` has passed, and again every
// kWakeRepeat until the owner stops it (on leaving the wait).
std::jthread StartWatchdog(HANDLE port, Clock::time_point deadline) {
  return std::jthread([port, deadline](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any sleeper;
    std::unique_lock lock(mutex);
    sleeper.wait_until(lock, stop, deadline, [] { return false; });
    while (!stop.stop_requested()) {
      SetCommMask(port, kLinkEventMask);
      sleeper.wait_for(lock, stop, kWakeRepeat, [] { return false; });
    }
  });
}

}  // namespace

bool OpenModuleLink() {
  // An earlier record whose port is still open would keep "COM1:" held.
  CloseModuleLink();
  ModuleLink = nullptr;
  ModuleLink = std::make_unique<ModulePort>();  // value-initialised: zero-filled
  ModulePort& port = *ModuleLink;
  ModuleLinkError[0] = L'\0';

  wsprintfW(port.portName, L"%s", kPortName);
  FillLineSettings(port.lineSettings);

  Trace(L"Open : %s\r\n", port.portName);

  port.portHandle =
      CreateFileW(port.portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port.portHandle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    port.portHandle = nullptr;
    wsprintfW(ModuleLinkError, L"Error (%d) opening %s", static_cast<int>(error), port.portName);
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
  return true;
}

void CloseModuleLink() {
  if (!ModuleLink || ModuleLink->portHandle == nullptr) return;
  PurgeComm(ModuleLink->portHandle, kLinkPurgeAll);
  CloseHandle(ModuleLink->portHandle);
  ModuleLink->portHandle = nullptr;
}

void ClearModuleLink() { PurgeComm(ModuleLink->portHandle, kLinkPurgeAll); }

void SendByte(BYTE value) {
  DWORD written = 0;
  if (!WriteFile(ModuleLink->portHandle, &value, 1, &written, nullptr)) written = 0;
  Trace(L" %d char : %X h sent \r\n", static_cast<int>(written), static_cast<unsigned>(value));
}

DWORD WriteBlock(const BYTE* buffer, DWORD length) {
  const HANDLE port = ModuleLink->portHandle;
  // The same bound as a single write of the whole block would have.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(kLinkWriteMsPerByte * static_cast<std::uint64_t>(length) +
                                               kLinkWriteConstantMs);
  DWORD total = 0;
  while (total < length) {
    DWORD written = 0;
    if (!WriteFile(port, buffer + total, length - total, &written, nullptr)) break;
    total += written;
    // A write that moved nothing ran into its own time-out: the line is stuck.
    if (written == 0 || Clock::now() >= deadline) break;
  }
  return total;
}

ByteWait WaitForByte(BYTE value, std::chrono::milliseconds limit) {
  const ModulePort& link = *ModuleLink;
  const HANDLE port = link.portHandle;
  const auto deadline = Clock::now() + limit;

  Trace(L"Waiting for char -> %X h\r\n", static_cast<unsigned>(value));
  SetCommMask(port, kLinkEventMask);
  const std::jthread watchdog = StartWatchdog(port, deadline);

  auto silence = [&] {
    Trace(L"No char %X h within %d ms\r\n", static_cast<unsigned>(value), static_cast<int>(limit.count()));
    return ByteWait::Silence;
  };

  for (;;) {
    if (Clock::now() >= deadline) return silence();

    DWORD events = 0;
    if (!WaitCommEvent(port, &events, nullptr)) {
      // The port went away (an unplugged adapter): end the wait, never spin.
      Trace(L"WaitCommEvent failed on %s, error code: 0x%08lX\r\n", link.portName, GetLastError());
      return ByteWait::LineEvent;
    }
    if (events == 0) continue;  // woken by the watchdog; the limit is checked above
    if ((events & ~EV_RXCHAR) != 0) {
      DWORD errors = 0;
      COMSTAT status{};
      ClearCommError(port, &errors, &status);  // only the error state's reset matters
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
      if (!ReadFile(port, &byte, 1, &got, nullptr)) {
        Trace(L"Read failed on %s, error code: 0x%08lX\r\n", link.portName, GetLastError());
        return ByteWait::LineEvent;
      }
      if (got != 1) break;
      Trace(L"A byte got from TARN02A : %c , %X h\r\n", static_cast<WCHAR>(byte), static_cast<unsigned>(byte));
      if (byte == value) return ByteWait::Received;
      // A module that keeps talking without the awaited byte is as good as silent.
      if (Clock::now() >= deadline) return silence();
    }
  }
}
