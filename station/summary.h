// The station's summary: one record per unit run, appended as it ends, as a
// JSON Lines file and as a CSV file beside it (same name, ".csv") for a
// spreadsheet. Both are opened for appending, so the records of earlier
// station runs stay, and each record is written whole and flushed: a station
// stopped at any moment leaves every finished run on record.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fd.h"

namespace station {

struct RunRecord {
  std::string unit;
  std::string device;  // the path the unit is known by (its link for a matched unit)
  std::string tty;     // what that path led to when the run started
  std::vector<std::string> by_id, by_path;
  std::string usb_serial;
  std::string image_sha256;  // the firmware image's
  std::string start;         // ISO 8601, UTC, milliseconds
  double duration_s = 0;
  int attempts = 0;      // handshake attempts duplink made
  int run = 1;           // 1 for the first run of this plug-in, 2 for the first retry ...
  std::string outcome;   // "done" or "failed"
  std::string cause;     // the cause name
  int status = -1;       // duplink's exit status, -1 when a signal ended it
  std::string message;   // duplink's "Update failed: ..." line, "" when done
  std::string log;       // the run's event log
  std::string identity;  // the module's own (its IMEI), "" when it did not say
  std::string revision;  // its firmware revision before the update, "" when unknown

  nlohmann::ordered_json Json() const;  // the fields in the order above
  std::vector<std::string> CsvFields() const;
  static std::vector<std::string> CsvHeader();
};

// The CSV file that goes beside a summary file.
std::string CsvPathFor(const std::string& summary_path);
// One CSV row (RFC 4180: fields with a comma, quote or line break quoted).
std::string CsvRow(const std::vector<std::string>& fields);

class Summary {
 public:
  // Opens (creates) both files, never blocking, as regular files only; throws
  // std::system_error or std::runtime_error naming the file.
  explicit Summary(const std::string& path);
  void Append(const RunRecord& r);
  const std::string& path() const { return path_; }
  const std::string& csv_path() const { return csv_path_; }

 private:
  std::string path_, csv_path_;
  UniqueFd jsonl_, csv_;
};

}  // namespace station
