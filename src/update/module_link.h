// The module link: the serial line "COM1:" to the radio module, as the update
// worker and its three stages see it.
//
// One ModulePort record describes the line (port name, line settings, handle);
// the link's state (ModuleLinkState, owned by the update session) points at
// the current one, and every operation reads it afresh.
// OpenModuleLink makes a fresh record each time and releases the earlier one.
// The operations move bytes and trace; nothing here reaches the log pane.
//
// WaitForByte blocks: between bytes it sleeps in WaitCommEvent, never in a
// read-again loop. Each wait has a time limit from its caller; the link's one
// watchdog thread, started by OpenModuleLink and ended by CloseModuleLink, wakes
// the event wait (SetCommMask from another thread ends WaitCommEvent at once with
// no events) once the limit has passed, and the wait then reports Silence.
//
// A port that has gone (the adapter unplugged, the device removed: the platform
// shows it once as a line error and then fails every call with
// ERROR_IO_DEVICE) is an outcome of its own: WaitForByte reports PortGone, and
// SendByte and WriteBlock note it, so that the update stops at once instead of
// taking a failure path that would try again.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/failure.h"
#include "platform/comm.h"
#include "platform/wintypes.h"
#include "update/boot_protocol.h"

struct ModulePort {
  WCHAR portName[8];  // always "COM1:"
  DCB lineSettings;   // filled completely before the open, handed to SetCommState unchanged
  HANDLE portHandle;  // null while closed; never INVALID_HANDLE_VALUE
};

// What ended a WaitForByte.
enum class ByteWait {
  Received,   // the awaited value was read (and consumed)
  LineEvent,  // the line woke the wait with a break or line error and no byte
  Silence,    // the time limit passed before the awaited value came
  PortGone,   // the port has gone (hung up, unplugged, removed): the link cannot
              // be used any more. Another failure of the event wait or a read
              // is a LineEvent.
};

// What else a WaitForByte met on the way (for the update's final report: a
// module that answered something else, or nothing at all).
struct ByteWaitDetail {
  int otherBytes = 0;  // bytes consumed and dropped before the end of the wait
  BYTE lastOther = 0;  // the last of them
  // When set, every byte the wait consumes is appended here, the awaited one
  // included (a reader of text lines: the module's AT answers).
  std::string* collected = nullptr;
};

// The waits' time limits (link_limits) and AnswerWait are in boot_protocol.h.

// A long wait tells how it goes: `notice` is called on the waiting thread once
// the wait has lasted kWaitNoticeAfter and then every kWaitNoticeEvery, with
// how long it has lasted so far. It is how the progress display (and whatever
// else reports a wait) learns of one; a wait that ends sooner never calls it.
using WaitNotice = std::function<void(std::chrono::seconds waited)>;
inline constexpr std::chrono::seconds kWaitNoticeAfter{2};
inline constexpr std::chrono::seconds kWaitNoticeEvery{1};

// Line settings and time-outs of the link.
inline constexpr DWORD kLinkQueueSize = 0x8000;
inline constexpr DWORD kLinkWriteMsPerByte = 10;
inline constexpr DWORD kLinkWriteConstantMs = 1000;
inline constexpr DWORD kLinkPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
inline constexpr DWORD kLinkEventMask = EV_RXCHAR | EV_BREAK | EV_ERR;

// True when "COM1:" is open and fully configured and the link's watchdog runs.
// On a refused configuration, or a watchdog that cannot be started, the port is
// closed again, so a later open does not find it busy.
bool OpenModuleLink();
// Closes the port and ends the watchdog.
void CloseModuleLink();
// Drops every byte queued either way and aborts pending transfers.
void ClearModuleLink();
// False when the port has gone (the write failed as a removed device fails).
bool SendByte(BYTE value);
// Hands the whole block to the port; a write that ends short is followed by
// writes of the rest until all is written, a write fails, or the block's write
// time-out (10 ms per byte + 1000 ms) has passed. The count written; a port
// that has gone shows in ModuleLinkGone.
DWORD WriteBlock(const BYTE* buffer, DWORD length);
// Consumes received bytes until `value` has been consumed (Received), the line
// wakes the wait without a byte (LineEvent), `limit` has passed (Silence) or the
// port has gone (PortGone). `notice`, when given, hears how a long wait goes.
ByteWait WaitForByte(BYTE value, std::chrono::milliseconds limit, ByteWaitDetail* detail = nullptr,
                     const WaitNotice& notice = {});
// True once an operation of the current link met a port that has gone; cleared
// by the next OpenModuleLink.
bool ModuleLinkGone();

// The link's watchdog thread and its armed deadline (module_link.cpp).
struct LinkWatchdog;

// What the module link holds, owned by the update session
// (CurrentModuleLink() is TheUpdate().Link()).
struct ModuleLinkState {
  ModuleLinkState();
  ~ModuleLinkState();
  ModuleLinkState(const ModuleLinkState&) = delete;
  ModuleLinkState& operator=(const ModuleLinkState&) = delete;

  // The current record (null before the first open). Changed only by
  // OpenModuleLink, which runs before the caster thread exists.
  std::unique_ptr<ModulePort> port;
  // Why the last OpenModuleLink failed ("Error (%d) opening COM1:" ...),
  // empty after a successful one.
  std::wstring error;
  // The same for the user, with the device's path, the call and the system's
  // reason where the platform gave them ("cannot open COM1: /dev/ttyUSB9: No
  // such file or directory", "cannot open COM1: /dev/ttyUSB0 is open in socat
  // (pid 4242)"), else `error`; empty after a successful open.
  Failure failure;
  // True once the current link met a port that has gone.
  std::atomic<bool> gone{false};
  std::unique_ptr<LinkWatchdog> watchdog;
};
// The update session's link, which every operation here works on.
ModuleLinkState& CurrentModuleLink();
