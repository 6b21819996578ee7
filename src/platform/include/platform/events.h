// Interface: the event stream (--events) for scripts, jigs and update agents.
//   Enabled                      whether a stream is open
//   Line, Emit                   one event: its name and fields, queued whole
//   Open, Start, Flush, Dropped  the entry: open the stream, the start event,
//                                wait for the writer, lines lost
//   Loss                         why the stream is incomplete, if it is
//   AnotherCopyRuns              the entry: the run refused, another copy runs
//   Resumed                      the entry: the last run's update was cut short
// Reports: JSON Lines on the stream (docs/events.schema.json); Open returns why
// it failed; nothing else waits or fails.
//
// The event stream (--events FILE, "-" for standard output): what the program
// does, for a script, a jig or an update agent to follow without reading the
// texts meant for people. JSON Lines, one object a line, each with "v": 1, a
// "time" (ISO 8601, milliseconds, UTC) and an "event", then the event's own
// fields in the order they were added. Which events there are and what they
// carry is the program's (src/update/update_events.h, src/bridge/bridge_events.h,
// the radio requests in src/device); the stream knows only lines.
//
// Every call returns at once and never waits for the reader: the line is
// queued and a writer thread of its own writes it whole and flushes it. When
// the reader falls behind and the queue is full, the line is dropped and
// counted (Dropped). Without an open stream every call is a check of one flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::events {

// Whether a stream is open: callers skip work that only the events need.
bool Enabled();

// One event's line, built field by field; Emit queues it. Texts are UTF-8
// (Text) or wide (WideText, converted); invalid UTF-8 is replaced, not refused.
class Line {
 public:
  explicit Line(std::string_view event);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Text(std::string_view key, std::string_view value);
  Line& WideText(std::string_view key, std::wstring_view value);
  Line& Flag(std::string_view key, bool value);
  Line& Number(std::string_view key, std::int64_t value);
  Line& Count(std::string_view key, std::uint64_t value);
  Line& Real(std::string_view key, double value);
  Line& Null(std::string_view key);

  // The line as it goes on the stream, with its line end.
  std::string Dump() const;

 private:
  struct Fields;
  std::unique_ptr<Fields> fields_;
};
// Queues the line (nothing without an open stream).
void Emit(const Line& line);

// ---- the program's start and end (the entry) ----

// Opens the stream on `target` (a file, created or truncated, or "-" for the
// file descriptor `stdoutFd`); with `append`, a file is appended to and never
// truncated (another copy of the instance runs, and may be writing there).
// Empty on success, else why it failed. A write that fails later is told
// once on standard error and in the trace, and ends the writing.
std::string Open(const std::string& target, int stdoutFd, bool append = false);
// The run was refused before any update: another copy of the instance runs
// (a "failed" event, cause "instance", status 255, with the line on standard
// error as its text).
void AnotherCopyRuns(std::wstring_view text);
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
// Why the stream is incomplete so far ("cannot write /dev/full: No space left
// on device", "3 lines dropped, the reader did not keep up"); empty while
// nothing was lost or no stream is open.
std::string Loss();

}  // namespace platform::events
