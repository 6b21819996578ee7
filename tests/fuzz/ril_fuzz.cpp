// Fuzz target: the "RIL1:" client's reading of the service's greeting and
// answers (linux/ril_socket.cpp). The first two bytes are the output capacity
// of every request; the rest is everything the service sends, written up front
// into the far end of a socket pair that then closes. Requests are made until
// one fails; a successful one must never report more bytes than it had room
// for, and nothing may read or write outside the buffers (ASan).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/core/control_device.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const DWORD capacity = DWORD{data[0]} | (DWORD{data[1]} << 8);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int service = fds[1];
  // The answers fit the socket buffer (libFuzzer's inputs are far smaller).
  if (::send(service, data + 2, size - 2, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 2)) std::abort();
  ::shutdown(service, SHUT_WR);

  DWORD error = 0;
  auto device = std::dynamic_pointer_cast<platform::ControlDevice>(platform::linuxdev::OpenRilOnSocket(fds[0], error));
  if (device == nullptr) {
    if (error == ERROR_SUCCESS) std::abort();  // a refused open names its reason
  } else {
    std::vector<BYTE> out(capacity);
    const BYTE in[4] = {1, 2, 3, 4};
    for (DWORD code = 0; code < 16; ++code) {
      DWORD returned = 0xFFFFFFFFu;
      if (!device->Control(code, in, sizeof in, out.data(), capacity, &returned)) break;
      if (returned > capacity) std::abort();
    }
  }
  ::close(service);
  return 0;
}
