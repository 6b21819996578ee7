// The figures of one bench run: a table for people and JSON for tools.
//
// Each measured figure adds one row (number, what, value, unit, and a note with
// the parts it was computed from) and its raw parts under a key of `details`,
// so results.json carries everything the table was computed from.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

struct Row {
  std::string figure;  // "1", "3a", ...
  std::string what;
  double value = 0;
  std::string unit;
  std::string note;
  int decimals = 2;
};

class Results {
 public:
  // Rows are kept in figure order (stable: rows of one figure stay as added),
  // whichever figure's run measured them.
  void Add(Row row);
  nlohmann::json& details(const std::string& key) { return details_[key]; }

  // Prints the table with a header line about the machine.
  std::string Table(const nlohmann::json& machine) const;
  nlohmann::json Json(const nlohmann::json& machine) const;

 private:
  std::vector<Row> rows_;
  nlohmann::json details_ = nlohmann::json::object();
};

// Fixed-point text of a value ("12.35").
std::string Fixed(double value, int decimals);

}  // namespace bench
