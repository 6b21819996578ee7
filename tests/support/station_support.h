// What the station's run tests share: where duplink-station is, the summary's
// rows read back, and a wait on a condition that only guards against a hang.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/shell_process.h"

namespace station_test {

inline const std::string kStation = std::string(DUPLINK_BUILD_DIR) + "/duplink-station";

// The summary's JSON Lines, one object a run; none when there is no file yet.
inline std::vector<nlohmann::json> SummaryRows(const std::string& path) {
  std::vector<nlohmann::json> rows;
  std::istringstream in(shell_e2e::ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

inline std::vector<nlohmann::json> RowsOf(const std::vector<nlohmann::json>& rows, const std::string& unit) {
  std::vector<nlohmann::json> out;
  for (const auto& r : rows)
    if (r["unit"] == unit) out.push_back(r);
  return out;
}

inline std::vector<std::string> CausesOf(const std::vector<nlohmann::json>& rows, const std::string& unit) {
  std::vector<std::string> out;
  for (const auto& r : RowsOf(rows, unit)) out.push_back(r["cause"]);
  return out;
}

// Waits for a condition (a hang guard, not a timing check): the station's
// files and processes, looked at every 10 ms.
inline bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  return test_support::Eventually(done, limit, std::chrono::milliseconds(10));
}

// Every line of an event log against docs/events.schema.json (the system's
// python3, which python3-jsonschema serves); "" when it holds, else why not.
inline std::string EventsAgainstSchema(const std::string& file) {
  shell_e2e::Child check({"/usr/bin/python3", DUPLINK_TEST_SUPPORT_DIR "/validate_events.py",
                          DUPLINK_TEST_SUPPORT_DIR "/../../docs/events.schema.json", file},
                         {});
  const auto status = check.Wait(std::chrono::seconds(60));
  return status && *status == 0 ? std::string() : file + ": " + check.err().Text();
}

}  // namespace station_test
