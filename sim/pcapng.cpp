#include "pcapng.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace q731 {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kLinkTypeRtacSerial = 250;
constexpr std::size_t kRtacHeader = 12;

class Bytes {
 public:
  Bytes(const std::string& data, bool swap) : data_(data), swap_(swap) {}
  std::uint32_t U32(std::size_t at) const {
    std::uint32_t v = 0;
    std::memcpy(&v, data_.data() + at, 4);
    return swap_ ? __builtin_bswap32(v) : v;
  }
  std::uint16_t U16(std::size_t at) const {
    std::uint16_t v = 0;
    std::memcpy(&v, data_.data() + at, 2);
    return swap_ ? __builtin_bswap16(v) : v;
  }
  void set_swap(bool swap) { swap_ = swap; }

 private:
  const std::string& data_;
  bool swap_;
};

}  // namespace

PcapngRecording ReadPcapng(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file + ": cannot be read");
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Bytes b(data, false);
  if (data.size() < 28 || b.U32(0) != kSectionHeader) throw std::runtime_error(file + ": not a pcapng file");
  PcapngRecording rec;
  std::vector<std::uint16_t> link_types;
  std::vector<std::uint64_t> resolutions;  // time units per second, per interface
  std::uint32_t frame = 0;
  std::size_t at = 0;
  while (at + 12 <= data.size()) {
    const std::uint32_t type = b.U32(at);
    if (type == kSectionHeader) {
      const std::uint32_t magic = b.U32(at + 8);
      if (magic != kByteOrderMagic) {
        b.set_swap(true);
        if (b.U32(at + 8) != kByteOrderMagic) throw std::runtime_error(file + ": not a pcapng file");
      }
    }
    const std::uint32_t length = b.U32(at + 4);
    if (length < 12 || length % 4 != 0 || at + length > data.size()) {
      rec.truncated = true;
      break;
    }
    const std::size_t body = at + 8, end = at + length - 4;
    auto options = [&](std::size_t from, auto&& each) {
      while (from + 4 <= end) {
        const std::uint16_t code = b.U16(from), len = b.U16(from + 2);
        if (code == 0 || from + 4 + len > end) break;
        each(code, data.substr(from + 4, len));
        from += 4 + ((len + 3u) & ~3u);
      }
    };
    if (type == kSectionHeader) {
      // A new section: interfaces are numbered afresh.
      rec.interfaces.clear();
      link_types.clear();
      resolutions.clear();
    } else if (type == kInterfaceDescription && body + 8 <= end) {
      link_types.push_back(b.U16(body));
      rec.interfaces.emplace_back();
      resolutions.push_back(1000000);
      options(body + 8, [&](std::uint16_t code, const std::string& value) {
        if (code == 2) rec.interfaces.back() = value;
        if (code == 9 && value.size() == 1) {
          const auto r = static_cast<std::uint8_t>(value[0]);
          std::uint64_t units = 1;
          for (int i = 0; i < (r & 0x7F); ++i) units *= (r & 0x80) ? 2 : 10;
          resolutions.back() = units;
        }
      });
    } else if (type == kEnhancedPacket && body + 20 <= end) {
      PcapngPacket p;
      p.frame = ++frame;
      p.interface_id = b.U32(body);
      const std::uint64_t ts = (std::uint64_t{b.U32(body + 4)} << 32) | b.U32(body + 8);
      const std::uint64_t units = p.interface_id < resolutions.size() ? resolutions[p.interface_id] : 1000000;
      p.time_us = units >= 1000000 ? ts / (units / 1000000) : ts * (1000000 / units);
      const std::uint32_t captured = b.U32(body + 12);
      if (body + 20 + captured > end)
        throw std::runtime_error(file + ": frame " + std::to_string(p.frame) + " is malformed");
      const std::string payload = data.substr(body + 20, captured);
      if (p.interface_id < link_types.size() && link_types[p.interface_id] == kLinkTypeRtacSerial &&
          payload.size() >= kRtacHeader) {
        p.rtac = true;
        p.event = static_cast<std::uint8_t>(payload[8]);
        p.data = payload.substr(kRtacHeader);
      }
      options(body + 20 + ((captured + 3u) & ~3u), [&](std::uint16_t code, const std::string& value) {
        if (code == 1) p.comment = value;
      });
      rec.packets.push_back(std::move(p));
    }
    at += length;
  }
  if (at < data.size()) rec.truncated = true;
  return rec;
}

}  // namespace q731
