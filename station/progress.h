// What the station knows of one unit's run, taken from the event stream of its
// duplink (`--events`, one JSON object a line): the device and its stable
// names from "start", the module's identity and revision from "module", the stage, the block and rate from "stage" and "block",
// the attempt, what it waits for, and how it ended from "done" or "failed".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

struct Progress {
  // From "start".
  std::string device_path;
  std::vector<std::string> by_id, by_path;
  std::string usb_serial;
  std::string firmware_sha256;
  nlohmann::json images;  // the image set as the event gives it
  // From "module": the module's own identity (its IMEI) and firmware revision, "" where unknown.
  std::string identity, revision;
  // As the run goes.
  std::string stage;
  int attempt = 0;
  int block = 0, blocks = 0;
  double bytes = 0;
  double rate = 0;               // bytes a second
  std::optional<double> left_s;  // time left, when duplink has a steady estimate
  std::string waiting;           // what it waits for, "" when it does not
  double waited_s = 0;
  // From "done" / "failed".
  std::string cause;
  std::string message;
  std::optional<double> duration_s;
  std::size_t dropped = 0;  // events duplink could not write
  std::size_t events = 0;
  std::size_t bad_lines = 0;  // lines that were not an event object

  // 0 to 100: the firmware's share sent, the loaders counting as nothing.
  int percent() const;
};

// What one event changed, for the plain console lines (a line per change that a
// person follows: not one per block).
enum class Change { kNone, kStart, kModule, kStage, kAttempt, kWait, kProgressStep, kEnd };

// Applies one line of the stream.
Change ApplyEventLine(Progress& p, const std::string& line);

// "11.3 kB/s", "2:13".
std::string FormatRate(double bytes_per_second);
std::string FormatDuration(double seconds);

}  // namespace station
