// Fuzz target: the platform settings loader (LoadSettings) on arbitrary file
// contents. A bad file must end in SettingsError naming the file; any other
// exception, crash or sanitizer report is a fault.
//
// toml++ 3.3 has undefined behaviour in its Unicode tables that UBSan reports
// only when the library's assertions are on (TOML_ASSERT is assert() without
// NDEBUG). The product is built with NDEBUG, and so is this target
// (tests/fuzz/CMakeLists.txt refuses a fuzz build without it): building it with
// assertions on finds that fault of toml++, not of Duplink.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/settings.h"

namespace {

const std::filesystem::path& InputFile() {
  static const std::filesystem::path file = [] {
    char dir[] = "/tmp/duplink-fuzz-settings-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::filesystem::path(dir) / "platform.toml";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& file = InputFile();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const platform::Settings settings = platform::LoadSettings(file);
    if (settings.source != file) std::abort();
  } catch (const platform::SettingsError& e) {
    // "FILE:LINE: key: what" or "FILE: what": the file comes first.
    if (std::string(e.what()).rfind(file.string(), 0) != 0) {
      std::fprintf(stderr, "settings error without the file name: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
