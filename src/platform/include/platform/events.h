// Interface: the event stream (--events) for scripts, jigs and update agents.
//   Enabled                                      whether a stream is open
//   Power, Radio, Attempt, Stage, Block, Wait    one event of an update each
//   End                                          the update's end, with its outcome
//   BridgeOpen / BridgeStopped / BridgeClose     the bridge's opening, a stopped
//                                                direction, its close
//   Open, Start, Flush, Dropped                  the entry: open the stream, the start
//                                                event, wait for the writer, lines lost
//   Resumed                                      the entry: the last run's update was cut short
// Reports: JSON Lines on the stream (docs/events.schema.json); Open returns why
// it failed; nothing else waits or fails.
//
// The event stream (--events FILE, "-" for standard output): what the program
// does, for a script, a jig or an update agent to follow without reading the
// texts meant for people. JSON Lines, one object a line, each with "v": 1, a
// "time" (ISO 8601, milliseconds, UTC) and an "event"; the fields of each
// event are in docs/events.schema.json.
//
// Every call returns at once and never waits for the reader: the line is
// queued and a writer thread of its own writes it whole and flushes it. When
// the reader falls behind and the queue is full, the line is dropped and
// counted; the final event of an update carries the count. Without an open
// stream every call is a check of one flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit_status.h"

namespace platform::events {

// Whether a stream is open: callers skip work that only the events need.
bool Enabled();

// ---- what the system reports ----

// The AC check of an update start.
void Power(bool ac);
// A request to the radio interface ("open", "hangup", "suspend", "resume",
// "reset") and its result; `code` is the error code when it failed.
void Radio(std::string_view request, bool ok, std::uint32_t code, std::wstring_view why = {});
// A handshake attempt begins; `previous` says how the one before ended
// ("none", "no-boot-rom", "first-loader", "second-loader", "reset-failed").
void Attempt(int number, std::string_view previous);
// A stage begins ("power-check", "handshake", "first-loader", "second-loader", "firmware").
void Stage(std::string_view name);
// Firmware block `n` of `of` is through, `bytes` of `total` sent. At most four
// a second reach the stream (the rate and the time left estimated from them),
// and always the last block.
void Block(int n, int of, std::uint32_t bytes, std::uint32_t total);
// The program has waited `waited` for `what` ("AC power", "0xA0 from the boot
// ROM"); the caller reports it once a second after the first two.
void Wait(std::string_view what, std::chrono::milliseconds waited);
// The update ended: "done" or "failed" with its cause, the final line's text,
// the stage it was in, the last block through (0: none) and how long it took.
void End(UpdateOutcome outcome, std::wstring_view text, std::string_view stage, int block,
         std::chrono::milliseconds duration);
// The bridge: opened between two ports, a direction stopped (and why), closed
// with the bytes it carried each way.
void BridgeOpen(std::wstring_view ff, std::wstring_view peer);
void BridgeStopped(bool ffToPeer, std::wstring_view why);
void BridgeClose(std::uint64_t ffToPeer, std::uint64_t peerToFf);

// ---- the program's start and end (the entry) ----

// Opens the stream on `target` (a file, created or truncated, or "-" for the
// file descriptor `stdoutFd`). Empty on success, else why it failed.
std::string Open(const std::string& target, int stdoutFd);
// The start event: the version, the instance, "COM1:" with the device's path,
// its stable names (links that resolve to it) and USB serial number (empty:
// none), and the image set (ImageSetLines' form).
struct DeviceNames {
  std::string path;
  std::vector<std::string> links;
  std::string serial;
};
void Start(std::string_view version, std::string_view instance, const DeviceNames& device);
// The start found the journal of an update that never ended (the program was
// killed or the power went): where it stopped, and when it had started.
void Resumed(std::string_view stage, int block, std::string_view startedIso, std::string_view identity,
             std::string_view setVersion);
// Waits, at most `limit`, until every queued line is written (the end of the
// program: the final event must not be lost to a reader that keeps up).
void Flush(std::chrono::milliseconds limit);
// Lines dropped so far because the reader did not keep up.
std::uint64_t Dropped();

}  // namespace platform::events
