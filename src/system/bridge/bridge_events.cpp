// The bridge's events, as "bridge" lines with an "action".
#include "bridge/bridge_events.h"

#include "platform/events.h"

namespace bridge_events {

using platform::events::Line;

void Open(std::wstring_view ff, std::wstring_view peer) {
  if (!platform::events::Enabled()) return;
  platform::events::Emit(Line("bridge").Text("action", "open").WideText("ff", ff).WideText("peer", peer));
}

void Stopped(bool ffToPeer, std::wstring_view why) {
  if (!platform::events::Enabled()) return;
  // The pane's text, without the line end the pane needs.
  while (!why.empty() && (why.back() == L'\n' || why.back() == L'\r')) why.remove_suffix(1);
  platform::events::Emit(Line("bridge")
                             .Text("action", "stopped")
                             .Text("direction", ffToPeer ? "ff-to-peer" : "peer-to-ff")
                             .WideText("text", why));
}

void Close(std::uint64_t ffToPeer, std::uint64_t peerToFf) {
  if (!platform::events::Enabled()) return;
  platform::events::Emit(
      Line("bridge").Text("action", "close").Count("ff_to_peer", ffToPeer).Count("peer_to_ff", peerToFf));
}

}  // namespace bridge_events
