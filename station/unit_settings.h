// The platform settings one unit's duplink runs on, written into the unit's log
// folder before each run: the unit's own settings file or the station's
// template, with "COM1:" set to the unit's device, the unit's
// `[module_reset]` when it has one, and an `[instance] name` of its own, so
// that the copies of duplink the station starts run side by side, each with
// its own lock and command channel.
#pragma once

#include <optional>
#include <string>

#include <toml++/toml.h>

namespace station {

// The unit's name as an instance name and a folder name: letters, digits, '.',
// '-' and '_' kept, anything else (the ':' of a by-path name included) as '_';
// never a leading '.', at most 64 characters.
std::string InstanceName(const std::string& unit_name);

// `base_path`'s settings with the unit's changes, as TOML text. An empty
// `device` keeps the base's own "COM1:". Throws StationFileError naming the
// file (a `kind` of file: "settings template") when it cannot be read.
// `recordings`, when given, is where duplink keeps the recording of a failed
// update ([trace] record_failed), unless the base names a place of its own.
std::string UnitSettings(const std::string& base_path, const std::string& device,
                         const std::optional<toml::table>& module_reset, const std::string& instance,
                         const std::string& kind = "platform settings file", const std::string& recordings = "");

}  // namespace station
