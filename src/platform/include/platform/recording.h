// Interface: the serial lines' flight recorder (--record FILE.pcapng, [trace]
// record, [trace] record_failed).
//   Enabled       whether a recording runs: callers skip building a landmark's text
//   Landmark      a comment at a place of the protocol, on the recording of "COM1:"
//   UpdateEnded   the update's outcome as a landmark; a failed one's recording is
//                 kept in the folder of [trace] record_failed
// Reports: nothing to the user; a recording that cannot be written is told on
// the debug channel once and the program goes on without it.
//
// Every read and write of a serial port, its line settings, its modem lines
// and its breaks and line errors go into the recording by themselves (the
// platform's serial layer taps every line); what only the program knows, where
// it is in the module's exchange, it says here. The size bound summarises the
// oldest bytes of bulk traffic (firmware blocks, a bridge's bytes), never a
// landmark nor the exchange around the loaders.
#pragma once

#include <string_view>

namespace platform::recording {

// What the bytes on "COM1:" are from a landmark on.
enum class Traffic {
  Exchange,  // the handshake and the loaders: every byte kept
  Bulk,      // the firmware's blocks, a bridge's traffic: the oldest may be summarised
};

bool Enabled();
void Landmark(std::string_view text);
void Landmark(std::string_view text, Traffic fromHere);
// "outcome: TEXT"; with `failed`, a copy of the recording as it stands goes to
// the [trace] record_failed folder (the newest record_failed_keep of the
// instance are kept there).
void UpdateEnded(bool failed, std::string_view text);

}  // namespace platform::recording
