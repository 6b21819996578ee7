// The recording of the serial lines (platform/recording.h): a pcapng file that
// stock packet analysers open, one interface per port ("COM1:", a bridge's
// peer), each packet an RTAC serial record (link type 250: a 12-byte header
// with the time, the event type and the modem lines, then the bytes), its
// direction in the packet's flags and the landmarks as packet comments.
//
// Written as it goes: every packet is one whole block written with one call,
// so a run that is killed leaves a file readable up to its last whole packet.
// Bounded: past the size limit the recording is written again, the oldest
// bulk bytes summarised in one comment, and renamed over the old one (a kill
// meanwhile leaves the old one whole).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/core/serial_port.h"

namespace platform {
struct Settings;
}

namespace platform::recording {

// What the entry hands over once the settings are in force.
struct StartOptions {
  bool overwrite = false;                      // --record-overwrite
  std::string application;                     // "duplink 1.2.3", in the file's header
  std::vector<std::filesystem::path> refused;  // files never recorded into (the settings, the images)
};

// Starts the recording that the settings ask for ([trace] record, which
// --record sets, or only [trace] record_failed). Empty when it runs or none is
// asked for, else why it cannot be had (the program then does not start).
std::string Start(const Settings& settings, const StartOptions& options);

// The line of a port just opened, recorded when a recording runs, else
// `line` itself. `initial` gives the modem lines the port starts with.
std::unique_ptr<SerialLine> Tap(const std::wstring& portName, std::unique_ptr<SerialLine> line, const DCB& initial);

// Ends the recording (tests; the program's end needs nothing, every packet is
// already in the file).
void Stop();

}  // namespace platform::recording
