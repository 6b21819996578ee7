// The bridge's events on the event stream (platform/events.h carries the
// lines; docs/events.schema.json has every field): opened between two ports,
// a direction stopped (and why), closed with the bytes it carried each way.
#pragma once

#include <cstdint>
#include <string_view>

namespace bridge_events {

void Open(std::wstring_view ff, std::wstring_view peer);
void Stopped(bool ffToPeer, std::wstring_view why);
void Close(std::uint64_t ffToPeer, std::uint64_t peerToFf);

}  // namespace bridge_events
