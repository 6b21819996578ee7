// A serial port handle: the communications semantics of the handheld's serial
// driver (time-outs, aborts, event masks, line errors, hang-up) written once
// over a small line interface that each backend supplies: termios on a tty in
// the Linux build, a scripted in-memory line in the test build.
//
// Blocking: every call that waits registers the calling thread's own eventfd
// with the port and then blocks in the line's Wait, which polls that eventfd
// beside the device. Anything that must end or re-check a wait (PurgeComm's
// aborts, SetCommMask, CloseHandle, and in the test build a scripted event)
// writes to every registered eventfd; each woken call re-checks its own
// condition under the port's mutex and either returns or waits again. A wake is
// never lost: the condition is checked after registering and before blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/handles.h"

namespace platform {

using SerialClock = std::chrono::steady_clock;

// What one non-blocking read of the line brought.
struct LineInput {
  DWORD errors = 0;        // CE_ bits seen (parity, framing, overrun)
  bool breakSeen = false;  // a break condition
  bool hungUp = false;     // the device is gone (EIO, end of file)
  DWORD error = 0;         // another failure of the read, as a platform code
};

// What one non-blocking write of the line did.
struct LineOutput {
  std::size_t bytes = 0;  // moved into the device
  bool endNow = false;    // the write ends here, as a write time-out ends it (test lines)
  bool hungUp = false;
  DWORD error = 0;
};

// Results of SerialLine::Wait, as bits.
inline constexpr unsigned kLineReadable = 1;  // input (or a line event) to read
inline constexpr unsigned kLineWritable = 2;
inline constexpr unsigned kLineWoken = 4;     // the waiter's eventfd
inline constexpr unsigned kLineHangUp = 8;
inline constexpr unsigned kLineTimeout = 16;

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Apply line settings; ERROR_SUCCESS or a platform code.
  virtual DWORD Apply(const DCB& dcb) = 0;
  // Overwrite the fields of `dcb` that the line itself holds.
  virtual void ReadBack(DCB& dcb) = 0;
  // Non-blocking: append at most `max` data bytes to `out`.
  virtual LineInput Read(std::deque<BYTE>& out, std::size_t max) = 0;
  // Non-blocking write of at most `size` bytes.
  virtual LineOutput Write(const BYTE* data, std::size_t size) = 0;
  // Block until the line is readable/writable (as asked), hangs up, `wakeFd`
  // is readable, or the deadline passes; a set of kLine* bits.
  virtual unsigned Wait(bool read, bool write, int wakeFd, std::optional<SerialClock::time_point> deadline) = 0;
  virtual DWORD Flush(bool rx, bool tx) = 0;
  virtual DWORD Escape(DWORD function) = 0;
  // Bytes the device itself holds in its input and output queues.
  virtual void Queues(DWORD& in, DWORD& out) = 0;
  // CE_ bits that only the driver counts (overruns); collected by ClearCommError.
  virtual DWORD CountedErrors() { return 0; }
  // The handle is closed: give up the exclusive hold now (the object may live
  // on a moment longer in a call that is returning).
  virtual void Release() {}

  // Notes for the test build's records; nothing in the Linux build.
  virtual void OnCall(const std::string& /*call*/) {}
  virtual void OnTimeouts(const COMMTIMEOUTS& /*timeouts*/) {}
  virtual void OnPurge(DWORD /*flags*/) {}
  virtual void OnEscape(DWORD /*function*/) {}
};

// The line settings a serial driver reports for a port nobody has set up yet:
// 9600 8N1, binary, DTR and RTS raised, XON/XOFF characters as usual.
DCB DriverDefaultDcb();

class SerialPort : public handles::Object {
 public:
  // `initial` is what GetCommState reports before any SetCommState.
  SerialPort(std::wstring name, std::unique_ptr<SerialLine> line, const DCB& initial);
  ~SerialPort() override;

  const char* Kind() const override { return "serial"; }
  void Closing() override;

  BOOL Read(void* buffer, DWORD size, DWORD* done);
  BOOL Write(const void* buffer, DWORD size, DWORD* done);
  BOOL GetState(DCB* dcb);
  BOOL SetState(const DCB* dcb);
  BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
  BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
  BOOL Purge(DWORD flags);
  BOOL Escape(DWORD function);
  BOOL Setup(DWORD inQueue, DWORD outQueue);
  BOOL SetMask(DWORD mask);
  BOOL GetMask(DWORD* mask);
  BOOL WaitEvent(DWORD* events);
  BOOL ClearError(DWORD* errors, COMSTAT* status);

  const std::wstring& Name() const { return name_; }

 private:
  class Registration;
  // With mu_ held.
  void WakeAllLocked();
  void Pull(std::size_t max);
  DWORD TakeBuffered(BYTE* out, DWORD size);
  void TraceBytes(const char* direction, const BYTE* data, std::size_t size) const;

  const std::wstring name_;
  const std::unique_ptr<SerialLine> line_;

  std::mutex mu_;
  std::vector<int> waiters_;  // eventfds of the threads blocked in a call
  DCB dcb_;
  // Until SetCommTimeouts: a read returns at once with what has arrived (the
  // bridge's infrared and IrDA peers run on these and read after WaitCommEvent),
  // writes have no time-out.
  COMMTIMEOUTS timeouts_{MAXDWORD, 0, 0, 0, 0};
  DWORD mask_ = 0;
  std::uint64_t maskGen_ = 0;
  std::uint64_t rxAbortGen_ = 0;
  std::uint64_t txAbortGen_ = 0;
  bool closed_ = false;
  std::deque<BYTE> rx_;        // received data not yet read
  DWORD pendingEvents_ = 0;    // EV_BREAK / EV_ERR since the last report
  DWORD errors_ = 0;           // CE_ bits since the last ClearCommError
  bool hungUp_ = false;
  bool hangUpReported_ = false;
  DWORD inQueue_ = 0, outQueue_ = 0;
};

}  // namespace platform
