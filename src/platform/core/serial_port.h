// A serial port handle: the communications semantics of the handheld's serial
// driver (time-outs, aborts, event masks, line errors, hang-up) written once
// over a small line interface that each backend supplies: termios on a tty in
// the Linux build, a scripted in-memory line in the test build.
//
// Two sides: the receive side (ReadFile, WaitCommEvent, what ClearCommError
// takes in) and the transmit side (WriteFile). Each side has one thread at a
// time (its own mutex, held through the call, serialises callers) and its own
// state; the two share no lock, so a write never waits for a read or an event
// wait on the same port, nor the other way round. The control calls (purge,
// mask, settings, close) take the receive side's short state lock where they
// change its state, never for longer than a non-blocking device read.
//
// Blocking: a call that must wait puts its thread's eventfd in its side's wake
// slot (the first time it must, so the many calls that never wait leave the
// slot alone), checks its conditions again and then blocks in the line's Wait,
// which polls that eventfd beside the device. Anything that must end or
// re-check a wait (PurgeComm's aborts, SetCommMask, CloseHandle, and in the
// test build a scripted event) first changes a generation or flag and then
// writes to the slot's eventfd; the woken call re-checks and either returns or
// waits again. A wake is never lost: the slot is filled before the condition is
// checked for the wait, the condition changed before the slot is read. A wake that lands after its call has ended leaves a count
// in that thread's eventfd; its next wait then returns once at once, re-checks
// and drains it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/core/handles.h"

namespace platform {

using SerialClock = std::chrono::steady_clock;

// What one non-blocking read of the line brought.
struct LineInput {
  std::size_t bytes = 0;   // data bytes delivered into the caller's buffer
  DWORD errors = 0;        // CE_ bits seen (parity, framing, overrun)
  bool breakSeen = false;  // a break condition
  bool hungUp = false;     // the device is gone (EIO, end of file)
  DWORD error = 0;         // another failure of the read, as a platform code
  // The read took as much as the device holds at most, though the caller had
  // room for more: the device was full, so more is most likely on its way.
  bool filled = false;
};

// A read or write of a line's device that failed with `err` (errno) meets a
// device that has gone: hung up or unplugged (EIO), removed (ENXIO, ENODEV).
// The port then fails every call as ERROR_IO_DEVICE. Any other failure is that
// call's own error, reported once; the line stays in use.
bool DeviceGoneErrno(int err);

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
inline constexpr unsigned kLineWoken = 4;  // the waiter's eventfd
inline constexpr unsigned kLineHangUp = 8;
inline constexpr unsigned kLineTimeout = 16;

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Apply line settings; ERROR_SUCCESS or a platform code.
  virtual DWORD Apply(const DCB& dcb) = 0;
  // Overwrite the fields of `dcb` that the line itself holds.
  virtual void ReadBack(DCB& dcb) = 0;
  // Non-blocking: at most `max` data bytes into `out` (reported in .bytes).
  virtual LineInput Read(BYTE* out, std::size_t max) = 0;
  // Non-blocking write of at most `size` bytes.
  virtual LineOutput Write(const BYTE* data, std::size_t size) = 0;
  // Block until the line is readable/writable (as asked), hangs up, `wakeFd`
  // is readable, or the deadline passes; a set of kLine* bits.
  virtual unsigned Wait(bool read, bool write, int wakeFd, std::optional<SerialClock::time_point> deadline) = 0;
  virtual DWORD Flush(bool rx, bool tx) = 0;
  virtual DWORD Escape(DWORD function) = 0;
  // Bytes the device itself holds in its input and in its output queue.
  virtual DWORD InputQueued() = 0;
  virtual DWORD OutputQueued() = 0;
  // Breaks and line errors are wanted (the event mask asks for EV_BREAK or
  // EV_ERR) or not. A line may detect them only while they are wanted, where
  // detecting them costs (a tty's marks); every other line ignores this.
  virtual void WatchLineEvents(bool /*on*/) {}
  // CE_ bits that only the driver counts (overruns); collected by ClearCommError.
  virtual DWORD CountedErrors() { return 0; }
  // The handle is closed: give up the exclusive hold now (the object may live
  // on a moment longer in a call that is returning).
  virtual void Release() {}
};

// A record of the calls made on a port, kept by a backend that reads them back
// (the test build's devices); the Linux build gives none, so its ports do not
// even build a call's text. It stands beside the line, not in it: the line
// carries what the port asks of the device, and most of these calls reach no
// device at all (GetCommTimeouts, SetupComm, a PurgeComm that only aborts, a
// ReadFile that the port's queue answers, a call refused for its arguments).
// What does reach the device (line settings, escape functions) the record's
// backend sees in its own line.
class SerialPortRecord {
 public:
  virtual ~SerialPortRecord() = default;
  // Each call with its arguments ("ReadFile(1)", "PurgeComm(0x0F)",
  // "CloseHandle"), on the calling thread before the call does anything.
  virtual void Call(const std::string& call) = 0;
  // Time-outs that SetCommTimeouts accepted; the port keeps them itself and
  // gives the line none.
  virtual void Timeouts(const COMMTIMEOUTS& timeouts) = 0;
  // PurgeComm flags that were accepted, before the purge takes effect; aborts
  // end the port's own waits and clear nothing in the device, so no line
  // operation sees every purge.
  virtual void Purge(DWORD flags) = 0;
};

// The line settings a serial driver reports for a port nobody has set up yet:
// 9600 8N1, binary, DTR and RTS raised, XON/XOFF characters as usual.
DCB DriverDefaultDcb();

// Received bytes in one contiguous run: appended and taken with memcpy, moved
// down only when the free room at the end runs short.
class ByteQueue {
 public:
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  // Room for at least `n` more bytes at the end.
  BYTE* Space(std::size_t n);
  void Commit(std::size_t n) { tail_ += n; }
  std::size_t Take(BYTE* out, std::size_t n);
  void Clear() { head_ = tail_ = 0; }

 private:
  std::vector<BYTE> buf_;
  std::size_t head_ = 0, tail_ = 0;
};

class SerialPort : public handles::Object {
 public:
  // `initial` is what GetCommState reports before any SetCommState; `record`
  // (may be null) is told of every call made on the port.
  SerialPort(std::wstring name, std::unique_ptr<SerialLine> line, const DCB& initial,
             std::unique_ptr<SerialPortRecord> record = nullptr);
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
  class WakeSlot;
  // Receive side, with rxMu_ held.
  std::size_t Receive(BYTE* out, std::size_t max);
  void Pull(std::size_t max);
  // The error of the last failed device read that no call has reported yet (0: none), cleared.
  DWORD TakeReadError();
  DWORD TakeBuffered(BYTE* out, DWORD size);
  void TraceBytes(const char* direction, const BYTE* data, std::size_t size) const;
  // The call's note for the port's record, built only when it has one.
  void OnCall(const char* call) const;
  void OnCall(const char* call, DWORD arg) const;

  // What every call reads and almost nothing writes comes first; each side's
  // state has cache lines of its own after it. The two pumps of a bridge use
  // one port from two threads (one reads it, the other writes it), and state of
  // the two sides on one line would move that line between their cores on
  // every call.
  static constexpr std::size_t kSideAlign = 64;

  const std::wstring name_;
  const std::unique_ptr<SerialLine> line_;
  const std::unique_ptr<SerialPortRecord> record_;
  const bool traceBytes_;
  std::atomic<DWORD> mask_{0};
  std::atomic<bool> nullStrip_{false};
  std::atomic<std::uint64_t> maskGen_{0};
  std::atomic<std::uint64_t> rxAbortGen_{0};
  std::atomic<std::uint64_t> txAbortGen_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> hungUp_{false};

  // The eventfds of the calls blocked on each side; a waker writes under the
  // slot's mutex, so an fd is never written after its thread has let go of it.
  struct Slot {
    std::mutex mu;
    int fd = -1;
  };
  static void Wake(Slot& slot);

  // ---- receive side ----
  // One reader at a time; held through its call and taken by nothing else.
  alignas(kSideAlign) std::mutex readerMu_;
  Slot readerSlot_;
  // Receive-side state; held briefly, at most across a non-blocking device read.
  std::mutex rxMu_;
  ByteQueue rx_;             // received data not yet read
  DWORD pendingEvents_ = 0;  // EV_BREAK / EV_ERR since the last report
  DWORD errors_ = 0;         // CE_ bits since the last ClearCommError
  DWORD readError_ = 0;      // a failed device read's error, until a call reports it
  bool hangUpReported_ = false;
  // The last device read brought less than asked and did not empty a full
  // device: it had nothing more just then, so the next look polls first.
  bool drained_ = false;
  // The WaitCommEvent that has just returned took in all the device had: the
  // next ClearCommError need not look again (a read would find nothing).
  bool lookedJustNow_ = false;
  // The reads' copy of the time-outs (under rxMu_). Until SetCommTimeouts: a
  // read returns at once with what has arrived (the bridge's infrared and IrDA
  // peers run on these and read after WaitCommEvent).
  COMMTIMEOUTS rxTimeouts_{MAXDWORD, 0, 0, 0, 0};

  // ---- transmit side ----
  // One writer at a time; held through its call and taken by nothing else.
  alignas(kSideAlign) std::mutex writerMu_;
  Slot writerSlot_;
  // The writes' copy of the time-outs; never held across a system call. Until
  // SetCommTimeouts, writes have no time-out.
  std::mutex txCfgMu_;
  COMMTIMEOUTS txTimeouts_{MAXDWORD, 0, 0, 0, 0};

  // ---- set-up ----
  // Line settings and the line-event watch: SetCommState, GetCommState and
  // SetCommMask's switch of the watch; neither side's calls take it.
  alignas(kSideAlign) std::mutex setupMu_;
  bool watchingLineEvents_ = false;
  // What GetCommState and GetCommTimeouts report; never held across a system call.
  std::mutex cfgMu_;
  DCB dcb_;
  COMMTIMEOUTS timeouts_{MAXDWORD, 0, 0, 0, 0};
  DWORD inQueue_ = 0, outQueue_ = 0;
};

}  // namespace platform
