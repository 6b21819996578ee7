// The event stream as a test reads it: every line checked against
// docs/events.schema.json first (a failure names the line and why), then the
// events parsed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_process.h"

namespace shell_e2e {

inline std::vector<nlohmann::json> ValidEvents(const std::string& file) {
  using namespace std::chrono_literals;
  const std::string schema = DUPLINK_TEST_SUPPORT_DIR "/../../docs/events.schema.json";
  const std::string validator = DUPLINK_TEST_SUPPORT_DIR "/validate_events.py";
  // The system's python3, which python3-jsonschema (scripts/install-deps) serves.
  Child check({"/usr/bin/python3", validator, schema, file}, {});
  const auto status = check.Wait(60s);
  check.err().WaitEnded(10s);
  EXPECT_EQ(status, 0) << check.err().Text();
  std::vector<nlohmann::json> events;
  std::istringstream in(ReadWholeFile(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) events.push_back(nlohmann::json::parse(line));
  return events;
}

// Only the events named `event` ("bridge", "block", ...), in their order.
inline std::vector<nlohmann::json> ValidEventsNamed(const std::string& file, const std::string& event) {
  std::vector<nlohmann::json> named;
  for (nlohmann::json& e : ValidEvents(file))
    if (e["event"] == event) named.push_back(std::move(e));
  return named;
}

}  // namespace shell_e2e
