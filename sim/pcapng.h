// A reader of pcapng recordings of a serial line (the simulator's own: it
// shares no code with the tool that writes them). It takes the interfaces'
// names and every enhanced packet block with its time, its comment and, for
// the RTAC serial link type (250), the event type and the bytes after the
// record's 12-byte header. Frames are numbered from 1 over all packets, as a
// packet analyser numbers them, so a frame named in a report is the one
// Wireshark shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q731 {

struct PcapngPacket {
  std::uint32_t frame = 0;
  std::uint32_t interface_id = 0;
  std::uint64_t time_us = 0;  // the block's time stamp, microseconds since the epoch
  bool rtac = false;          // an RTAC serial record
  std::uint8_t event = 0;     // its event type
  std::string data;           // the bytes after its header
  std::string comment;
};

struct PcapngRecording {
  std::vector<std::string> interfaces;  // if_name of each, in order
  std::vector<PcapngPacket> packets;
  bool truncated = false;  // the file ends inside a block (a writer killed mid-write)
};

// RTAC serial event types.
inline constexpr std::uint8_t kRtacStatus = 0x00;
inline constexpr std::uint8_t kRtacTx = 0x01;  // the host sent
inline constexpr std::uint8_t kRtacRx = 0x02;  // the host received
inline constexpr std::uint8_t kRtacDataLost = 0x05;

// Reads FILE; throws std::runtime_error naming the file and what is wrong
// with it when it is no pcapng file.
PcapngRecording ReadPcapng(const std::string& file);

}  // namespace q731
