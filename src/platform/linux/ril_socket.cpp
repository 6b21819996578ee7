// "RIL1:" over a Unix-domain stream socket (docs/ril-protocol.md).
//
// Open is connect plus the service's greeting, a u32: 0 when this client is
// served, else the platform error code why not (32: another client holds the
// driver), which becomes CreateFileW's last error. Each DeviceIoControl is one
// request (u32 code, u32 input length, input, u32 output capacity) and one
// answer (u32 success 1/0, u32 error code, u32 output length, output), all
// little-endian. Every exchange has a 10-second limit (ERROR_TIMEOUT); a
// connection that dropped is ERROR_BROKEN_PIPE. After a time-out or a broken
// frame the connection is out of step with the service and is not used again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/control_device.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"

namespace platform::linuxdev {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kExchangeLimit(10);
constexpr DWORD kFrameLimit = 64 * 1024;  // the service closes on longer frames

void PutU32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

DWORD GetU32(const BYTE* p) { return DWORD{p[0]} | (DWORD{p[1]} << 8) | (DWORD{p[2]} << 16) | (DWORD{p[3]} << 24); }

// Waits for `events` on fd until the deadline: ERROR_SUCCESS, ERROR_TIMEOUT or
// ERROR_BROKEN_PIPE (the peer is gone).
DWORD WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERROR_TIMEOUT;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrorFromErrno(errno);
    if (r == 0) continue;  // re-check the clock
    if (p.revents & events) return ERROR_SUCCESS;
    return ERROR_BROKEN_PIPE;  // POLLHUP / POLLERR without the event
  }
}

DWORD ReceiveExact(int fd, BYTE* data, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return ERROR_BROKEN_PIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
    if (const DWORD e = WaitFor(fd, POLLIN, deadline); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

DWORD SendAll(int fd, const BYTE* data, std::size_t size, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return ERROR_BROKEN_PIPE;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrorFromErrno(errno);
    if (const DWORD e = WaitFor(fd, POLLOUT, deadline); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

class RilSocket final : public ControlDevice {
 public:
  explicit RilSocket(int fd) : owned_(fd), fd_(fd) {}
  const char* Kind() const override { return "ril"; }

  // A request in progress in another thread ends at once (ERROR_BROKEN_PIPE).
  void Closing() override { ::shutdown(fd_, SHUT_RDWR); }

  BOOL Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    if (inSize > kFrameLimit || outSize > kFrameLimit) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (broken_) return Fail(ERROR_BROKEN_PIPE);
    const auto deadline = Clock::now() + kExchangeLimit;

    std::vector<BYTE> request;
    request.reserve(12 + inSize);
    PutU32(request, code);
    PutU32(request, inSize);
    const auto* input = static_cast<const BYTE*>(in);
    request.insert(request.end(), input, input + inSize);
    PutU32(request, outSize);
    if (const DWORD e = SendAll(fd_, request.data(), request.size(), deadline); e != ERROR_SUCCESS) return Broken(e);

    BYTE header[12];
    if (const DWORD e = ReceiveExact(fd_, header, sizeof header, deadline); e != ERROR_SUCCESS) return Broken(e);
    const DWORD success = GetU32(header);
    const DWORD error = GetU32(header + 4);
    const DWORD length = GetU32(header + 8);
    if (length > outSize) return Broken(ERROR_GEN_FAILURE);  // the service broke the frame rules
    if (length > 0) {
      if (const DWORD e = ReceiveExact(fd_, static_cast<BYTE*>(out), length, deadline); e != ERROR_SUCCESS)
        return Broken(e);
    }
    if (returned) *returned = length;
    if (success != 1) return Fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    return TRUE;
  }

 private:
  static BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
  }
  BOOL Broken(DWORD code) {
    broken_ = true;
    return Fail(code);
  }

  const UniqueFd owned_;  // closed with the device
  const int fd_;          // owned_'s descriptor
  std::mutex mutex_;
  bool broken_ = false;
};

// The service's greeting on a connected socket: the device when it is 0, else
// null with `error` set to the code it sent.
std::shared_ptr<handles::Object> Greeted(std::shared_ptr<RilSocket> device, int fd, DWORD& error) {
  BYTE greeting[4];
  if (const DWORD e = ReceiveExact(fd, greeting, sizeof greeting, Clock::now() + kExchangeLimit); e != ERROR_SUCCESS) {
    error = e;
    return nullptr;
  }
  if (const DWORD code = GetU32(greeting); code != ERROR_SUCCESS) {
    error = code;
    return nullptr;
  }
  return device;
}

}  // namespace

std::shared_ptr<handles::Object> OpenRilSocket(const std::wstring& name, const std::string& socketPath, DWORD& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    error = DeviceRefused(name, "unix:" + socketPath + ": the socket's path is longer than a socket address holds",
                          ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = DeviceErrorFromErrno(name, socketPath, "socket", errno);
    return nullptr;
  }
  auto device = std::make_shared<RilSocket>(fd);  // owns fd from here on
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // ENOENT: no service; ECONNREFUSED: a socket file nobody listens on.
    const int err = errno;
    error = DeviceErrorFromErrno(name, socketPath, "connect", err);
    NoteDeviceFailure("unix:" + socketPath + ": connect: " + std::generic_category().message(err));
    return nullptr;
  }
  auto greeted = Greeted(std::move(device), fd, error);
  if (!greeted) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
    DeviceRefused(name, "unix:" + socketPath + ": the service refused the open, error code: " + code, error);
  }
  return greeted;
}

std::shared_ptr<handles::Object> OpenRilOnSocket(int fd, DWORD& error) {
  return Greeted(std::make_shared<RilSocket>(fd), fd, error);
}

}  // namespace platform::linuxdev
