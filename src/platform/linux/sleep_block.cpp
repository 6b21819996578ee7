// The sleep block as a logind inhibitor: Manager.Inhibit("sleep:idle:
// handle-lid-switch:handle-power-key", "duplink", why, "block") returns a file
// descriptor; the lock holds while that descriptor is open. It is closed by
// EndSleepBlock, or by the kernel when the process ends, however it ends.
#include "platform/sleep_block.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/core/trace_internal.h"
#include "platform/linux/system_bus.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace {

struct Block {
  std::mutex mutex;
  int fd = -1;
};
Block& TheBlock() {
  static Block block;
  return block;
}

constexpr platform::ServiceTrace kTrace{"sleep block"};

}  // namespace

namespace {

void TakeInhibitor(LPCWSTR why) {
  using namespace platform::linuxdev;
  Block& b = TheBlock();
  std::lock_guard lock(b.mutex);
  if (b.fd >= 0) return;
  DWORD error = 0;
  std::string cause;
  Bus bus = OpenSystemBus(error, cause);
  if (!bus) {
    kTrace(cause + "; going on without it");
    return;
  }
  const std::string reason = platform::ToUtf8(why != nullptr ? why : L"");
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  Message call(raw);
  if (r >= 0)
    r = sd_bus_message_append(call.get(), "ssss", "sleep:idle:handle-lid-switch:handle-power-key", "duplink",
                              reason.c_str(), "block");
  BusError busError;
  sd_bus_message* replyRaw = nullptr;
  if (r >= 0) r = sd_bus_call(bus.get(), call.get(), kBusCallLimitUs, busError.get(), &replyRaw);
  Message reply(replyRaw);
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) {
    kTrace("logind gives no inhibitor (" + busError.Text(r) + "); going on without it");
    return;
  }
  // The descriptor belongs to the reply; keep a copy of our own.
  b.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (b.fd < 0) {
    kTrace("cannot keep the inhibitor's descriptor; going on without it");
    return;
  }
  kTrace("held (sleep, idle, lid switch, power key): " + reason);
}

}  // namespace

// logind may be slow to answer: asked for from the window, the call waits
// beside it and the window goes on answering.
void BeginSleepBlock(LPCWSTR why) {
  const std::wstring text = why != nullptr ? why : L"";
  platform::ui::RunKeepingWindows([&] { TakeInhibitor(text.c_str()); }, {});
}

void EndSleepBlock() {
  Block& b = TheBlock();
  std::lock_guard lock(b.mutex);
  if (b.fd < 0) return;
  ::close(b.fd);
  b.fd = -1;
  kTrace("released");
}
