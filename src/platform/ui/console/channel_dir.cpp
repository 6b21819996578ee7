// Where the command channel's sockets live on Linux: $XDG_RUNTIME_DIR/duplink/,
// else /tmp/duplink-$UID/, each only when it is a 0700 directory of the user
// (made so when missing). Without either there is no channel: the program runs,
// but cannot be found or commanded by another copy.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/channel/channel.h"
#include "platform/trace.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace platform::ui {

std::optional<std::string> ChannelDirectory() {
  const uid_t uid = ::geteuid();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string dir = std::string(runtime) + "/duplink";
    const std::string refused = channel::PrepareDirectory(dir, uid);
    if (refused.empty()) return dir;
    NKDbgPrintfW(L"Channel directory refused: %s\r\n", FromUtf8(refused).c_str());
  }
  const std::string dir = "/tmp/duplink-" + std::to_string(uid);
  const std::string refused = channel::PrepareDirectory(dir, uid);
  if (refused.empty()) return dir;
  NKDbgPrintfW(L"Channel directory refused: %s\r\n", FromUtf8(refused).c_str());
  return std::nullopt;
}

}  // namespace platform::ui
