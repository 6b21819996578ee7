// Fuzz target: the station's readers on arbitrary file contents, the input
// taken both as a station file (LoadStationFile, which also reads the
// template and the units' own settings it names) and as the settings template
// a unit's run is written from (UnitSettings). A bad file must end in
// StationFileError naming the file; any other exception, crash or sanitizer
// report is a fault. The build's NDEBUG matters as for settings_fuzz.cpp.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "station_file.h"
#include "unit_settings.h"

namespace {

const std::filesystem::path& InputFile() {
  static const std::filesystem::path file = [] {
    char dir[] = "/tmp/duplink-fuzz-station-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::filesystem::path(dir) / "input.toml";
  }();
  return file;
}

void MustNameTheFile(const station::StationFileError& e, const std::string& file) {
  // "FILE:LINE: key: what" or "FILE: what"; a file the input names may be the one at fault.
  const std::string what = e.what();
  if (what.empty() || (what.rfind(file, 0) != 0 && what.find(": ") == std::string::npos)) {
    std::fprintf(stderr, "station error without a file name: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = InputFile().string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const station::StationFile f = station::LoadStationFile(file);
    if (f.path != file || (f.units.empty() && f.match.empty())) std::abort();
  } catch (const station::StationFileError& e) {
    MustNameTheFile(e, file);
  }
  try {
    const std::string settings = station::UnitSettings(file, "/dev/ttyUSB0", std::nullopt, "fuzz", "settings template");
    if (settings.find("fuzz") == std::string::npos) std::abort();
  } catch (const station::StationFileError& e) {
    if (std::string(e.what()).rfind(file, 0) != 0) {
      std::fprintf(stderr, "template error without the file name: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
