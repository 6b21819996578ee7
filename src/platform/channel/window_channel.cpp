// A program window's end of the command channel: the server on its class's
// socket, whose requests become the window's own input. Like every input from
// outside, they are posted, never a direct call into the window's procedure
// from the server's thread. A command carries CMD_FROM_CHANNEL as its
// notification code, so the window knows it came from another process.
#include <string>

#include "platform/channel/channel.h"
#include "platform/ui.h"
#include "platform/ui/core.h"

namespace platform::ui::channel {

std::unique_ptr<Server> ListenForWindow(HWND window, std::wstring_view className) {
  const auto dir = ChannelDirectory();
  if (!dir) return nullptr;
  return Server::Listen(SocketPath(*dir, className), [window](const Request& r) {
    if (r.kind == Request::Kind::Command)
      return PostMessageW(window, WM_COMMAND, MAKEWPARAM(r.command, CMD_FROM_CHANNEL), 0) != FALSE;
    return PostTask(window, [window] { RaiseWithOwnedWindows(window); });
  });
}

}  // namespace platform::ui::channel
