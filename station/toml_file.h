// Reading the files a station's user names (the station file, the settings
// template, a unit's own settings) so that none can hold up or bring down the
// station: each is opened without blocking (a FIFO never blocks the open), must
// then be a regular file (fstat on the open descriptor: a link to /dev/zero is
// refused), is read up to a bound, and is scanned for how deep its keys,
// tables and arrays nest before toml++ sees it (the parser descends once per
// level, so a small file of 32,000 dotted key components would exhaust its
// stack). Every refusal is "FILE: why" or "FILE:LINE: why".
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>

namespace station {

class StationFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No file the station reads comes near this; duplink's own settings bound is the same.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;
// No real settings or station file nests beyond four levels.
inline constexpr int kMaxNesting = 64;

// The whole file; `kind` names it in the messages ("station file": "no such
// station file", "is a directory, not a station file"). Throws StationFileError.
std::string ReadRegularFile(const std::string& path, const std::string& kind);

// Refuses a text that nests deeper than kMaxNesting, at the line where it goes
// too deep. A light scan of the syntax (strings and comments skipped, the dots
// of keys and headers and the open brackets of values counted) that leaves
// every other judgement to the parser.
void CheckNesting(const std::string& text, const std::string& path);

// toml++'s message for a key or table defined twice garbles a quoted key
// ('"COCOM1:" ' for "COM1:"): the same message with the key as the file's
// line at `line`, `column` (the parser's position) writes it.
std::string RedefinitionMessage(const std::string& description, const std::string& text, std::size_t line,
                                std::size_t column);

// ReadRegularFile, CheckNesting and toml++: the file's table, or
// StationFileError "FILE:LINE: what".
toml::table ParseTomlText(const std::string& text, const std::string& path);
toml::table ReadTomlFile(const std::string& path, const std::string& kind);

}  // namespace station
