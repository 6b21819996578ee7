// The test platform: what a unit test uses to script the in-memory devices and
// read back what the code under test did. Link duplink_platform_test.
//
//   platform::test::Reset();                                   // in SetUp
//   auto com1 = platform::test::AddSerialDevice(L"COM1:");
//   com1.Arrive({0x55, 0x55, 0xA0, 0x12});
//   ... code under test opens "COM1:" with CreateFileW ...
//   EXPECT_EQ(com1.Written(), (Bytes{0x55}));
//   platform::test::FailCall("SetCommState", ERROR_GEN_FAILURE);   // next call fails
//   platform::test::UseRil();                                  // "RIL1:" answers every request
//   platform::test::SetPowerStatus(AC_LINE_ONLINE);
//   EXPECT_THAT(platform::test::TraceLines(), Contains(L"Open : COM1:\r\n"));
//
// Serial devices behave as the Linux backend does: the same time-outs, aborts
// (PurgeComm), SetCommMask wake-ups, exclusive hold and hang-up handling; only
// the line itself is in memory. Times are real (std::chrono::steady_clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/wintypes.h"

namespace platform::test {

using Bytes = std::vector<BYTE>;
using std::chrono::milliseconds;

// Restores everything below to its start: no devices, no injected failures, an
// empty trace, default settings, no "RIL1:", AC offline, no recorded resets, no
// reserved memory. Call it in every test's SetUp.
void Reset();
// Other parts of the test platform (windows, threads) hook their own reset in.
void OnReset(std::function<void()> hook);

// ---- injected failures ----------------------------------------------------
// The next `times` calls of the named platform call fail with `error` as the
// last error (times -1: every call until Reset/ClearFaults). The name is the
// call's own ("CreateFileW", "SetCommState", "ReadFile", "DeviceIoControl",
// "RegOpenKeyExW", "FindResourceW", "VirtualCopy", "KernelIoControl", ...).
// A name that no platform call answers to is refused (std::invalid_argument),
// so a misspelt name cannot inject nothing in silence; CallCount likewise.
void FailCall(const std::string& call, DWORD error, int times = 1);
void ClearFaults();
// How often the named call has been asked for so far (failed or not).
int CallCount(const std::string& call);

// ---- debug channel --------------------------------------------------------
// One entry per NKDbgPrintfW call: the formatted text exactly ("\r\n" kept).
// With settings.traceBytes on, the serial byte dumps appear too ("COM1: tx 55").
std::vector<std::wstring> TraceLines();
void ClearTrace();

// ---- serial devices -------------------------------------------------------
// A scripted in-memory serial device. Copies refer to the same device.
class SerialDevice {
 public:
  // Line events, delivered in order; `after` delays the event (and all that
  // follow it) by that much from now.
  void Arrive(Bytes bytes, milliseconds after = milliseconds(0));
  void Break(milliseconds after = milliseconds(0));
  // A line error (CE_FRAME, CE_RXPARITY, CE_OVERRUN ...), alone or with the bytes
  // that arrived with it.
  void LineError(DWORD ceErrors, Bytes bytes = {}, milliseconds after = milliseconds(0));
  // The device goes away (adapter unplugged): EV_ERR once, then reads, writes
  // and waits fail with ERROR_IO_DEVICE.
  void HangUp(milliseconds after = milliseconds(0));

  // Scripted writes, used one per WriteFile call in order; writes past the
  // script take everything. Take(k): the write moves only k bytes and ends (as
  // a write time-out would). Fail(code): the write moves nothing and fails.
  void TakeOnWrite(std::size_t k);
  void FailWrite(DWORD error);
  // The next read of the device fails with `err` (an errno), as the Linux
  // device would: one that has gone (EIO, ENXIO, ENODEV) hangs the line up for
  // good, any other fails that read alone. The bytes that arrived stay queued.
  void FailRead(int err);
  // While stalled the device accepts no byte: writes block until their
  // time-out, an abort or the end of the stall.
  void StallWrites(bool stalled);

  // What the code did.
  Bytes Written() const;
  // Blocks until at least `count` bytes have been written in all (or the time
  // is up); the bytes written so far.
  Bytes WaitWritten(std::size_t count, milliseconds limit = milliseconds(5000)) const;
  void ClearWritten();
  // Every call on the device's handles, e.g. "CreateFileW", "PurgeComm(0x0F)",
  // "SetCommState", "SetCommTimeouts", "EscapeCommFunction(5)", "SetupComm(32768,32768)",
  // "SetCommMask(0xC1)", "WaitCommEvent", "ClearCommError", "ReadFile(1)",
  // "WriteFile(1)", "CloseHandle".
  std::vector<std::string> Calls() const;
  std::optional<DCB> LastDcb() const;                // as last given to SetCommState
  std::optional<COMMTIMEOUTS> LastTimeouts() const;  // as last given to SetCommTimeouts
  std::vector<DWORD> Purges() const;                 // PurgeComm flags, in order
  std::vector<DWORD> Escapes() const;                // EscapeCommFunction functions, in order
  bool IsOpen() const;
  int Opens() const;  // successful CreateFileW calls so far
  // Bytes the device still holds for reading (arrived, not yet read).
  std::size_t Pending() const;

  // Hooks for tests of threads, instead of sleeping until a thread has settled.
  // WaitBlocked: blocks until `count` calls on the device are blocked in the
  // line at once (a read, a write or an event wait with nothing to do yet), or
  // the time is up; whether they are.
  bool WaitBlocked(std::size_t count = 1, milliseconds limit = milliseconds(5000)) const;
  // OnCall: called with each call's name, as Calls() lists it, on the calling
  // thread before the call does anything and outside the device's lock, so a
  // test can hold a thread at the door of a call (a wake that lands before the
  // waiter is inside WaitCommEvent). An empty function removes it.
  void OnCall(std::function<void(const std::string&)> hook);

  struct State;
  explicit SerialDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Registers a device under its name ("COM1:"); opening any other serial name
// fails with ERROR_FILE_NOT_FOUND. Registering a name again replaces the device.
SerialDevice AddSerialDevice(const std::wstring& name);
// ProbeDevice(name) fails with `error` and `why` as its reason; every other
// device, added or not, passes its check.
void FailDeviceCheck(const std::wstring& name, DWORD error, const std::string& why);

// ---- radio interface driver "RIL1:" ---------------------------------------
struct RilAnswer {
  bool success = true;
  DWORD error = 0;  // the last error of a failed request
  Bytes output;     // copied into the caller's output buffer (cut to its size)
};
struct RilRequest {
  DWORD code;
  Bytes input;
  DWORD outputCapacity;
};
using RilHandler = std::function<RilAnswer(const RilRequest&)>;

// Makes "RIL1:" present; every request is answered by `handler` (default: success, no output).
void UseRil(RilHandler handler = {});
// Answer for one control code (makes "RIL1:" present); overrides the handler.
void SetRilAnswer(DWORD code, RilAnswer answer);
// Opening "RIL1:" fails with `error` (ERROR_SHARING_VIOLATION: busy) until set to 0.
void SetRilOpenError(DWORD error);
std::vector<RilRequest> RilRequests();
int RilOpens();        // successful opens so far
int RilOpenHandles();  // handles open right now

// "RIL1:" = "bench" in the settings gives the bench radio interface instead
// (its DTR/RTS pulses go to the "COM1:" device and show in its Escapes()).
// Its GPIO and command pulses, "gpio" or "command", in order.
std::vector<std::string> ResetLinePulses();

// ---- power ----------------------------------------------------------------
// The ACLineStatus that GetSystemPowerStatusEx2 reports (default AC_LINE_OFFLINE).
void SetPowerStatus(BYTE acLineStatus);
// GetSystemPowerStatusEx2 fails with `error` until SetPowerStatus.
void FailPowerStatus(DWORD error);

// ---- device reset ---------------------------------------------------------
// Every accepted device-reset request, in order: "reboot" (KernelIoControl
// IOCTL_HAL_REBOOT) or "power-reset" (SetSystemPowerState POWER_STATE_RESET).
// Nothing restarts; the call returns success. Make it fail with FailCall.
std::vector<std::string> ResetRequests();

// ---- sleep block ----------------------------------------------------------
// L"begin: WHY" and L"end" for each BeginSleepBlock and EndSleepBlock that
// changed whether a block is held, in order.
std::vector<std::wstring> SleepBlockEvents();
bool SleepBlocked();

// ---- registry -------------------------------------------------------------
// Shortcuts into the installed settings' registry (HKEY_LOCAL_MACHINE paths).
void SetRegistryDword(const std::wstring& key, const std::wstring& value, DWORD number);
void SetRegistryString(const std::wstring& key, const std::wstring& value, const std::wstring& text);

// ---- address space --------------------------------------------------------
// Ranges reserved with VirtualAlloc and not yet released.
int ReservedRanges();
// Whether VirtualCopy has mapped registers at this reserved address.
bool IsMapped(const void* address);

// ---- the executable -------------------------------------------------------
// The path GetModuleFileNameW reports (default: the test binary's own). An
// empty path makes the call fail. None: back to the default.
void SetExecutablePath(std::optional<std::wstring> path);

// Handles open in the handle table right now (all kinds).
std::size_t OpenHandles();

}  // namespace platform::test
