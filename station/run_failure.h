// Why a unit's run failed, in the user's own terms.
//
// duplink runs on the copy of the settings the station writes into the unit's
// folder, so its complaints about them ("duplink: logs/a/platform.toml:10:
// module_reset.line: expected ...") name a line of that copy, which the user
// never wrote. The copy changes only "COM1:", `[module_reset]` and
// `[instance]`; everything else is the template's or the unit's own file's.
// So the place is found again by the key duplink names: in the station file
// for what the station set from it, else in the file the copy was made from.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace station {

struct SettingsOrigin {
  std::string copy;             // the settings duplink ran on
  std::string base;             // the user's file the copy was made from
  std::string station;          // the station file
  std::size_t name_line = 0;    // the unit's name there (its [instance] name)
  std::size_t device_line = 0;  // its device there (0: "COM1:" is the base's own, a unit's own file)
  // The unit's [unit.module_reset] in the station file: its line (0: none) and its keys' lines.
  std::size_t module_reset_line = 0;
  std::map<std::string, std::size_t> module_reset_lines;
};

// duplink's "FILE:LINE: key: what" about the copy as "USERFILE:LINE: key:
// what"; nullopt when the line is not about the copy.
std::optional<std::string> InUsersFile(const std::string& line, const SettingsOrigin& origin);

// What a failed run's standard error (its console log) says of why: the last
// "Update failed: " line, else duplink's own first "duplink: " complaint (put
// in the user's file by InUsersFile where it names the copy); "" when neither.
std::string FailureFromConsole(const std::string& console_text, const SettingsOrigin& origin);

}  // namespace station
