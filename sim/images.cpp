/*
 * Reads the three images into memory and looks up the version their folder's manifest names.
 * LoadImages runs LoadOne once per image with that image's fixed length; the first failure throws,
 * so a partly filled set is not returned. ImageSetVersion works on its own, and a folder without a
 * manifest is a normal case for it.
 */
#include "images.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace q731 {
namespace {

std::vector<std::uint8_t> LoadOne(const std::string& dir, const char* name, std::size_t length) {
  const std::filesystem::path path = std::filesystem::path(dir) / name;
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as
  // missing too, like a directory of that name.
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("expected image " + path.string() + " is missing");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read the size of image " + path.string() + ": " + ec.message());
  // Checked before reading, because the read below takes exactly `length` bytes and would not
  // notice extra ones in a longer file.
  if (size != length)
    throw std::runtime_error("expected image " + path.string() + " has " + std::to_string(size) +
                             " bytes; the module expects exactly " + std::to_string(length));
  std::vector<std::uint8_t> bytes(length);
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length)))
    throw std::runtime_error("cannot read image " + path.string());
  return bytes;
}

}  // namespace

Images LoadImages(const std::string& dir) {
  if (dir.empty()) throw std::runtime_error("no image directory: give --images DIR (this build has no default)");
  Images images;
  images.boot1 = LoadOne(dir, "boot1.bin", kBoot1Length);
  images.boot2 = LoadOne(dir, "boot2.bin", kBoot2Length);
  images.firmware = LoadOne(dir, "firmware.bin", kFirmwareLength);
  return images;
}

std::optional<std::string> ImageSetVersion(const std::string& dir) {
  const std::filesystem::path path = std::filesystem::path(dir) / "manifest.toml";
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    const toml::table manifest = toml::parse_file(path.string());
    // An empty version string counts as none.
    if (auto version = manifest["version"].value<std::string>(); version && !version->empty()) return version;
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    throw std::runtime_error("cannot read the image set's manifest " + path.string() + ": " +
                             std::string(e.description()));
  }
}

}  // namespace q731
