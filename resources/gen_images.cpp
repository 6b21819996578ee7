// Writes deterministic stand-in images for the module, used when the build is
// given no real ones (-DDUPLINK_IMAGE_DIR). They have exactly the lengths the
// update protocol sends, and are otherwise arbitrary bytes from a fixed xorshift
// generator, one seed per image, so every build carries the same bytes:
//   boot1.bin      184 bytes; its last byte makes the XOR of all 184 zero, so the
//                  build exercises the stage-1 frame whose checksum is 0x00
//   boot2.bin      7414 bytes
//   file_size.bin  3 bytes 0x3F 0xA0 0x00 (the fixed file size record)
//   firmware.bin   2,528,240 bytes
// Usage: gen_images OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Generate(std::size_t length, std::uint32_t seed) {
  std::vector<unsigned char> bytes(length);
  std::uint32_t state = seed;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

bool Write(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_images OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];

  auto boot1 = Generate(184, 0x0B007001u);
  unsigned char x = 0;
  for (std::size_t i = 0; i + 1 < boot1.size(); ++i) x ^= boot1[i];
  boot1.back() = x;  // XOR over all 184 bytes is now 0

  const bool ok = Write(dir + "/boot1.bin", boot1) && Write(dir + "/boot2.bin", Generate(7414, 0x0B007002u)) &&
                  Write(dir + "/file_size.bin", {0x3F, 0xA0, 0x00}) &&
                  Write(dir + "/firmware.bin", Generate(2528240, 0x0F1A3E04u));
  if (!ok) {
    std::fprintf(stderr, "gen_images: cannot write images to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
