// Last error per thread, and the one errno table of the platform layer.
#include "platform/errors.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/core/trace_internal.h"
#include "platform/wide_utf8.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

struct ErrnoCode {
  int err;
  DWORD code;
};

// errno -> platform code. EBUSY and EWOULDBLOCK come from a port that someone
// else holds (TIOCEXCL, flock); ENXIO from a tty whose hardware is missing.
constexpr ErrnoCode kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {EIO, ERROR_IO_DEVICE},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_DEV_NOT_EXIST},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ECONNRESET, ERROR_BROKEN_PIPE},
    {ENOTCONN, ERROR_BROKEN_PIPE},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EFAULT, ERROR_INVALID_PARAMETER},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOSPC, ERROR_WRITE_FAULT},
};
}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

namespace platform {
DWORD ErrorFromErrno(int err) {
  for (const ErrnoCode& row : kErrnoTable)
    if (row.err == err) return row.code;
  return ERROR_GEN_FAILURE;
}

namespace {
thread_local std::wstring lastDeviceFailure;

void TraceDeviceLine(std::wstring_view device, std::string_view text) {
  std::wstring line(device);
  line += L' ';
  line += FromUtf8(std::string(text));
  line += L"\r\n";
  WriteTrace(line);
}
}  // namespace

DWORD DeviceErrorFromErrno(std::wstring_view device, std::string_view path, std::string_view call, int err) {
  const std::string reason = std::generic_category().message(err);
  TraceDeviceLine(device, std::string(path) + ": " + std::string(call) + ": " + reason);
  // "cannot open COM1: /dev/ttyUSB9: No such file or directory": the open is
  // said by whoever tells the failure.
  NoteDeviceFailure(call == "open" ? std::string(path) + ": " + reason
                                   : std::string(path) + ": " + std::string(call) + ": " + reason);
  return ErrorFromErrno(err);
}

DWORD DeviceRefused(std::wstring_view device, std::string_view why, DWORD code) {
  TraceDeviceLine(device, why);
  NoteDeviceFailure(why);
  return code;
}

void NoteDeviceFailure(std::string_view why) { lastDeviceFailure = FromUtf8(std::string(why)); }

std::wstring LastDeviceFailure() { return lastDeviceFailure; }
}  // namespace platform
