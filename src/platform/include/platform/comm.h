// Interface: the serial port's line, time-outs, queues, modem lines and events,
// on a "COMn:" handle that CreateFileW (file.h) opened.
//   GetCommState / SetCommState          read / set the line settings (DCB)
//   GetCommTimeouts / SetCommTimeouts    read / set the read and write time-outs
//   PurgeComm                            abort blocked transfers, drop queued bytes
//   EscapeCommFunction                   DTR, RTS, break and XON/XOFF by hand
//   SetupComm                            the queue sizes (kept; the driver sizes its own)
//   SetCommMask / GetCommMask            the events waited for; setting it ends a wait
//   WaitCommEvent                        block until one of the mask's events occurs
//   ClearCommError                       the line errors since the last call, and the queues
// Reports: TRUE, or FALSE with the last error (errors.h): ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER, ERROR_IO_DEVICE once the port has hung up,
// ERROR_OPERATION_ABORTED for a transfer that PurgeComm ended.
//
// On Linux the settings map onto termios and the time-outs onto poll deadlines:
//  - ReadIntervalTimeout = MAXDWORD with both read totals 0: a read returns at
//    once with what has arrived, possibly nothing;
//  - read totals: a read returns at the latest after multiplier * n + constant ms;
//  - write totals: a write of n bytes ends by multiplier * n + constant ms, whole
//    or not; 0 and 0 means no time-out.
// Every blocking call (ReadFile, WriteFile, WaitCommEvent) returns at once when
// another thread calls PurgeComm with PURGE_RXABORT / PURGE_TXABORT or
// SetCommMask on the same handle. A port that hangs up (an unplugged adapter)
// shows once as a line error (EV_ERR, to a mask that asks for it) and then makes
// waits, reads and writes fail with ERROR_IO_DEVICE; it never makes a caller spin.
//
// Threads on one port:
//  - at most one thread reads (ReadFile, WaitCommEvent) and at most one writes
//    (WriteFile) at a time; a second reader or writer waits for the first;
//  - the reader and the writer never wait for each other: they share no lock
//    that is held across a system call, so a write goes out while another
//    thread blocks in WaitCommEvent or ReadFile on the same handle;
//  - any thread may call PurgeComm, SetCommMask, ClearCommError, the settings
//    calls and CloseHandle beside them; the aborts and SetCommMask end the
//    blocked calls at once;
//  - a wake has a window: a SetCommMask made before the waiter is inside
//    WaitCommEvent ends nothing, and the waiter then blocks as if it had not
//    been made. A thread that must get a waiter out repeats its wake until
//    the waiter has left (platform::RepeatWakeUntilLeft, comm_wake.h).
//
// Breaks and line errors are looked for only while the event mask asks for
// EV_BREAK or EV_ERR: on a tty that needs the kernel's marks in the input
// (PARMRK), which cost every byte, so a port whose mask asks for characters
// alone passes breaks by and bytes with framing errors on as data.
// ClearCommError's cbInQue counts the bytes the port holds after taking in,
// without waiting, what the device has (right after a WaitCommEvent that has
// just taken in all the device had, what the port holds: bytes that arrive in
// between are counted by the next call).
#pragma once

#include "platform/wintypes.h"

struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must have the platform's layout");

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};

inline constexpr DWORD CBR_115200 = 115200;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// PurgeComm flags.
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// EscapeCommFunction functions.
inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

// Event mask bits of SetCommMask / WaitCommEvent.
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// Error bits of ClearCommError.
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

BOOL GetCommState(HANDLE file, DCB* dcb);
BOOL SetCommState(HANDLE file, DCB* dcb);
BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL EscapeCommFunction(HANDLE file, DWORD function);
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL GetCommMask(HANDLE file, DWORD* eventMask);
// Blocks until an event of the current mask occurs and reports which in *events.
// A SetCommMask from another thread ends the wait at once with *events = 0.
BOOL WaitCommEvent(HANDLE file, DWORD* events, void* overlapped);
// Clears the error state and reports it; on a port that has hung up it still
// does so and then fails with ERROR_IO_DEVICE, which tells that line error from
// the others.
BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status);
