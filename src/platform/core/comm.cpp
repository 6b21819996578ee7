// The communications calls: each finds the serial port behind the handle and
// hands over to it (serial_port.cpp holds the semantics).
#include "platform/comm.h"

#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/core/serial_port.h"
#include "platform/errors.h"

namespace {

// The port behind a handle; null with ERROR_INVALID_HANDLE set when the handle
// is not a serial port.
std::shared_ptr<platform::SerialPort> Port(HANDLE file) {
  auto port = platform::handles::Lookup<platform::SerialPort>(file);
  if (!port) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

}  // namespace

#define DUPLINK_PORT_CALL(name, call)              \
  if (platform::FaultInjected(name)) return FALSE; \
  auto port = Port(file);                          \
  if (!port) return FALSE;                         \
  return port->call

BOOL GetCommState(HANDLE file, DCB* dcb) { DUPLINK_PORT_CALL("GetCommState", GetState(dcb)); }
BOOL SetCommState(HANDLE file, DCB* dcb) { DUPLINK_PORT_CALL("SetCommState", SetState(dcb)); }
BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  DUPLINK_PORT_CALL("GetCommTimeouts", GetTimeouts(timeouts));
}
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  DUPLINK_PORT_CALL("SetCommTimeouts", SetTimeouts(timeouts));
}
BOOL PurgeComm(HANDLE file, DWORD flags) { DUPLINK_PORT_CALL("PurgeComm", Purge(flags)); }
BOOL EscapeCommFunction(HANDLE file, DWORD function) { DUPLINK_PORT_CALL("EscapeCommFunction", Escape(function)); }
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) { DUPLINK_PORT_CALL("SetupComm", Setup(inQueue, outQueue)); }
BOOL SetCommMask(HANDLE file, DWORD eventMask) { DUPLINK_PORT_CALL("SetCommMask", SetMask(eventMask)); }
BOOL GetCommMask(HANDLE file, DWORD* eventMask) { DUPLINK_PORT_CALL("GetCommMask", GetMask(eventMask)); }

BOOL WaitCommEvent(HANDLE file, DWORD* events, void* overlapped) {
  if (events) *events = 0;
  if (platform::FaultInjected("WaitCommEvent")) return FALSE;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto port = Port(file);
  if (!port) return FALSE;
  return port->WaitEvent(events);
}

BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  DUPLINK_PORT_CALL("ClearCommError", ClearError(errors, status));
}
