// The images the simulated module expects to receive, read from a directory and
// checked for their exact lengths before the simulator starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q731 {

inline constexpr std::size_t kBoot1Length = 184;
inline constexpr std::size_t kBoot2Length = 7414;
inline constexpr std::size_t kFirmwareLength = 2'528'240;

struct Images {
  std::vector<std::uint8_t> boot1, boot2, firmware;
};

// Throws std::runtime_error naming the file when one is missing, unreadable or of
// the wrong length.
Images LoadImages(const std::string& dir);

// The version that the image set's manifest (DIR/manifest.toml, `version =
// "..."`) names; none without a manifest or a version in it. Throws
// std::runtime_error naming the file when the manifest cannot be read.
std::optional<std::string> ImageSetVersion(const std::string& dir);

}  // namespace q731
