/*
 * Keeps the measured rows sorted by figure as they arrive, then renders them as aligned text or as
 * JSON. Both renderings take the machine's description from the caller and leave the stored rows
 * untouched, so either can be made at any time.
 */
#include "results.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace bench {

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The row goes before the first one with a greater figure: 2b added to 1a, 2a, 5c lands before 5c.
// Figures compare as text, so "10" would come before "2".
void Results::Add(Row row) {
  const auto at =
      std::upper_bound(rows_.begin(), rows_.end(), row, [](const Row& a, const Row& b) { return a.figure < b.figure; });
  rows_.insert(at, std::move(row));
}

std::string Results::Table(const nlohmann::json& machine) const {
  std::size_t w_fig = 3, w_what = 4, w_val = 5, w_unit = 4;
  for (const auto& r : rows_) {
    w_fig = std::max(w_fig, r.figure.size());
    w_what = std::max(w_what, r.what.size());
    w_val = std::max(w_val, Fixed(r.value, r.decimals).size());
    w_unit = std::max(w_unit, r.unit.size());
  }
  auto pad = [](const std::string& s, std::size_t w, bool right = false) {
    const std::string fill(w > s.size() ? w - s.size() : 0, ' ');
    return right ? fill + s : s + fill;
  };
  std::ostringstream out;
  out << "Duplink bench, " << machine.value("date", "") << ", " << machine.value("cores", 0) << " cores, "
      << machine.value("cpu", "") << ", " << machine.value("kernel", "") << ", load "
      << machine.value("load_average_at_start", "?") << " at start, " << machine.value("load_average_at_end", "?")
      << " at end\n";
  out << pad("#", w_fig) << "  " << pad("figure", w_what) << "  " << pad("value", w_val, true) << "  "
      << pad("unit", w_unit) << "  note\n";
  // The 14 covers four two-space gaps and the word "note", with two dashes to spare.
  out << std::string(w_fig + w_what + w_val + w_unit + 14, '-') << "\n";
  for (const auto& r : rows_) {
    out << pad(r.figure, w_fig) << "  " << pad(r.what, w_what) << "  " << pad(Fixed(r.value, r.decimals), w_val, true)
        << "  " << pad(r.unit, w_unit) << "  " << r.note << "\n";
  }
  return out.str();
}

// Values go out unrounded and without their decimals setting; "table" and "details" replace keys
// of those names in the machine's description.
nlohmann::json Results::Json(const nlohmann::json& machine) const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : rows_)
    rows.push_back({{"figure", r.figure}, {"what", r.what}, {"value", r.value}, {"unit", r.unit}, {"note", r.note}});
  nlohmann::json j = machine;
  j["table"] = rows;
  j["details"] = details_;
  return j;
}

}  // namespace bench
