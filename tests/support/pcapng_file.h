// A reader of the recordings duplink writes (--record): the interfaces and the
// packets of a pcapng file, each with its RTAC serial header taken apart, its
// direction and its comment. It stops at the first block that is not whole,
// as a packet analyser does with a file whose writer was killed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace recording_test {

struct Packet {
  std::uint32_t frame = 0;  // 1-based, as a packet analyser numbers them
  std::uint32_t iface = 0;
  std::uint8_t event = 0;  // the RTAC event type
  std::uint8_t lines = 0;  // the RTAC modem lines
  std::uint32_t flags = 0;
  std::string data;            // the bytes after the RTAC header
  std::size_t dataOffset = 0;  // where they are in the file
  std::string comment;
  bool Tx() const { return event == 1; }
  bool Rx() const { return event == 2; }
};

struct PcapngFile {
  bool headerOk = false;
  std::vector<std::string> interfaces;  // if_name of each
  std::vector<std::uint16_t> linkTypes;
  std::vector<Packet> packets;
  std::size_t wholeBytes = 0;  // up to the end of the last whole block

  // The bytes of one direction on one interface, in order.
  std::string Stream(bool tx, std::uint32_t iface = 0) const {
    std::string out;
    for (const Packet& p : packets)
      if (p.iface == iface && (tx ? p.Tx() : p.Rx())) out += p.data;
    return out;
  }
  std::vector<std::string> Comments() const {
    std::vector<std::string> out;
    for (const Packet& p : packets)
      if (!p.comment.empty()) out.push_back(p.comment);
    return out;
  }
};

inline std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline std::uint16_t Le16(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

inline PcapngFile ParsePcapng(const std::string& bytes) {
  PcapngFile file;
  std::size_t at = 0;
  std::uint32_t frame = 0;
  // Options from `from` to the end of the block body `end`.
  auto options = [&](std::size_t from, std::size_t end, auto&& each) {
    while (from + 4 <= end) {
      const std::uint16_t code = Le16(bytes, from), length = Le16(bytes, from + 2);
      if (code == 0 || from + 4 + length > end) break;
      each(code, bytes.substr(from + 4, length));
      from += 4 + ((length + 3u) & ~3u);
    }
  };
  while (at + 12 <= bytes.size()) {
    const std::uint32_t type = Le32(bytes, at), length = Le32(bytes, at + 4);
    if (length < 12 || length % 4 != 0 || at + length > bytes.size() || Le32(bytes, at + length - 4) != length) break;
    const std::size_t body = at + 8, end = at + length - 4;
    if (type == 0x0A0D0D0A) {
      file.headerOk = Le32(bytes, body) == 0x1A2B3C4D;
    } else if (type == 1) {
      file.linkTypes.push_back(Le16(bytes, body));
      file.interfaces.emplace_back();
      options(body + 8, end, [&](std::uint16_t code, const std::string& v) {
        if (code == 2) file.interfaces.back() = v;
      });
    } else if (type == 6) {
      Packet p;
      p.frame = ++frame;
      p.iface = Le32(bytes, body);
      const std::uint32_t captured = Le32(bytes, body + 12);
      const std::string data = bytes.substr(body + 20, captured);
      if (data.size() >= 12) {
        p.event = static_cast<std::uint8_t>(data[8]);
        p.lines = static_cast<std::uint8_t>(data[9]);
        p.data = data.substr(12);
        p.dataOffset = body + 20 + 12;
      }
      options(body + 20 + ((captured + 3u) & ~3u), end, [&](std::uint16_t code, const std::string& v) {
        if (code == 1) p.comment = v;
        if (code == 2 && v.size() == 4) p.flags = Le32(v, 0);
      });
      file.packets.push_back(std::move(p));
    }
    at += length;
    file.wholeBytes = at;
  }
  return file;
}

}  // namespace recording_test
