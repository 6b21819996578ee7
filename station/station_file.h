// The station file: which modules a flashing station updates and how.
//
// A unit is one module on one serial device. Units are listed (`[[unit]]` with a
// platform settings file of their own, or with a device and an optional
// `[unit.module_reset]` over the station's settings template) or matched
// (`[match] devices`, glob patterns of device links such as udev's by-path
// names, each link that appears being a unit over the template). The file is
// checked as a whole when it is read: an unknown table or key, a value of the
// wrong type or range, a unit without a name or with two sources is an error of
// the form "FILE:LINE: key: what", and the station does not start on it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "toml_file.h"

namespace station {

struct UnitSpec {
  std::string name;
  std::string platform;                     // the unit's own platform settings file, or ""
  std::string device;                       // the "COM1:" device: given, or read from `platform`
  std::optional<toml::table> module_reset;  // over the template, for a device unit
  // Where the user wrote them: the name's line in the station file, the
  // device's there or in `platform` (0: the program's default "COM1:").
  std::size_t name_line = 0, device_line = 0;
  // The lines of [unit.module_reset] and of its keys (a copied table keeps no lines).
  std::size_t module_reset_line = 0;
  std::map<std::string, std::size_t> module_reset_lines;
};

struct StationFile {
  std::string path;
  std::string template_path;  // [station] template: settings every device and matched unit starts from
  std::string summary = "station-summary.jsonl";
  std::string logs = "station-logs";
  int retries = 0;
  std::chrono::seconds retry_wait{30};  // --once: how long a retry waits for its device to come back
  std::string duplink;                  // the program; "" finds it beside duplink-station, then in PATH
  std::vector<std::string> duplink_args;
  std::vector<UnitSpec> units;
  std::vector<std::string> match;  // glob patterns of device paths
  std::size_t match_line = 0;      // of the [match] table
};

// Reads and checks a station file; throws StationFileError.
StationFile LoadStationFile(const std::string& path);
StationFile ParseStationFile(const std::string& text, const std::string& path);

// The "COM1:" device a platform settings file names (its key matches without
// regard to case) and its line, or the program's default (line 0) when it
// names none. Throws StationFileError when the file cannot be read as TOML.
std::string Com1DeviceOf(const std::string& platform_path, std::size_t* line = nullptr);

}  // namespace station
