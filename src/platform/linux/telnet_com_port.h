// The telnet COM-PORT-OPTION of RFC 2217 without a socket: the client's
// commands, IAC escaping of the data, and the parser of what the access server
// sends (data bytes, option negotiation, the server's answers and its line-state
// and modem-state notifications). rfc2217_line.cpp puts it on a TCP socket; the
// tests and the fuzz target feed it bytes directly.
//
// Negotiation: the client asks for WILL COM-PORT-OPTION (the server's DO is the
// port control being granted), WILL and DO BINARY (else a telnet peer may
// translate CR and 0xFF), WILL and DO SUPPRESS-GO-AHEAD. Everything else the
// server offers is refused (DONT / WONT), ECHO included: an access server that
// echoed the client's bytes would hand the module's own output back as if the
// module had sent it. A request is answered only when it changes the option's
// state, so that two peers never answer each other in a loop (RFC 1143's rule).
//
// Answers: the server answers each setting command with the same command
// plus 100 and the value it has set, once its device has carried it out (an
// access server whose device cannot, ser2net's on a pty for DTR and RTS or on
// any device for 1.5 stop bits, does not answer at all). The parser keeps the
// latest answer to each setting with a count, so that the line can tell a
// batch of commands confirmed, answered otherwise, or left unanswered. Servers
// answer in the order of the requests; a batch therefore ends with a query of
// the speed (SET-BAUDRATE 0), whose answer closes it (see rfc2217_line.cpp).
//
// A subnegotiation that does not end within kSubnegotiationLimit bytes is not
// one this client could ever use: the stream is broken and the parser takes
// nothing more from it (broken()), for the line to end the connection as the
// server's fault instead of swallowing the rest of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/core/serial_port.h"

namespace platform::linuxdev::telnet {

inline constexpr BYTE kIac = 255;
inline constexpr BYTE kDont = 254;
inline constexpr BYTE kDo = 253;
inline constexpr BYTE kWont = 252;
inline constexpr BYTE kWill = 251;
inline constexpr BYTE kSb = 250;
inline constexpr BYTE kSe = 240;

inline constexpr BYTE kBinary = 0;
inline constexpr BYTE kEcho = 1;
inline constexpr BYTE kSuppressGoAhead = 3;
inline constexpr BYTE kComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with the
// same command plus 100.
inline constexpr BYTE kSetBaudRate = 1;
inline constexpr BYTE kSetDataSize = 2;
inline constexpr BYTE kSetParity = 3;
inline constexpr BYTE kSetStopSize = 4;
inline constexpr BYTE kSetControl = 5;
inline constexpr BYTE kNotifyLineState = 6;
inline constexpr BYTE kNotifyModemState = 7;
inline constexpr BYTE kFlowControlSuspend = 8;
inline constexpr BYTE kFlowControlResume = 9;
inline constexpr BYTE kSetLineStateMask = 10;
inline constexpr BYTE kSetModemStateMask = 11;
inline constexpr BYTE kPurgeData = 12;
inline constexpr BYTE kServerOffset = 100;

// SET-CONTROL values.
inline constexpr BYTE kControlNoFlow = 1;
inline constexpr BYTE kControlXonXoff = 2;
inline constexpr BYTE kControlHardware = 3;
inline constexpr BYTE kControlBreakOn = 5;
inline constexpr BYTE kControlBreakOff = 6;
inline constexpr BYTE kControlDtrOn = 8;
inline constexpr BYTE kControlDtrOff = 9;
inline constexpr BYTE kControlRtsOn = 11;
inline constexpr BYTE kControlRtsOff = 12;

// PURGE-DATA values: the access server's receive buffer (bytes from the
// device not yet sent to the client), its transmit buffer, both.
inline constexpr BYTE kPurgeReceive = 1;
inline constexpr BYTE kPurgeTransmit = 2;
inline constexpr BYTE kPurgeBoth = 3;

// NOTIFY-LINESTATE bits the port reports; the mask asks for exactly these.
inline constexpr BYTE kLineBreak = 0x10;
inline constexpr BYTE kLineFraming = 0x08;
inline constexpr BYTE kLineParity = 0x04;
inline constexpr BYTE kLineOverrun = 0x02;
inline constexpr BYTE kLineErrors = kLineBreak | kLineFraming | kLineParity | kLineOverrun;

using Bytes = std::vector<BYTE>;

// IAC SB COM-PORT-OPTION command value... IAC SE, with IAC doubled in the value.
inline void AppendCommand(Bytes& out, BYTE command, std::initializer_list<BYTE> value) {
  out.insert(out.end(), {kIac, kSb, kComPort, command});
  for (const BYTE b : value) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.insert(out.end(), {kIac, kSe});
}

// What the client sends first.
inline Bytes Opening() {
  return {kIac, kWill, kComPort,         kIac, kWill, kBinary,         kIac, kDo, kBinary,
          kIac, kWill, kSuppressGoAhead, kIac, kDo,   kSuppressGoAhead};
}

// What a setting command sets, for matching the server's answers: SET-CONTROL
// carries four settings, told apart by the value (1-3 flow control, 4-6
// break, 7-9 DTR, 10-12 RTS; the first of each group asks for the current one).
enum class Setting : std::uint8_t { Baud, DataSize, Parity, StopSize, Flow, Break, Dtr, Rts, Count };
inline constexpr std::size_t kSettingCount = static_cast<std::size_t>(Setting::Count);

inline const char* SettingName(Setting s) {
  switch (s) {
    case Setting::Baud: return "speed";
    case Setting::DataSize: return "data bits";
    case Setting::Parity: return "parity";
    case Setting::StopSize: return "stop bits";
    case Setting::Flow: return "flow control";
    case Setting::Break: return "break";
    case Setting::Dtr: return "DTR";
    case Setting::Rts: return "RTS";
    case Setting::Count: break;
  }
  return "?";
}

// The setting an answer (command plus 100, its value) is about; false when it
// is none of them.
inline bool AnsweredSetting(BYTE command, DWORD value, Setting& s) {
  switch (command) {
    case kSetBaudRate: s = Setting::Baud; return true;
    case kSetDataSize: s = Setting::DataSize; return true;
    case kSetParity: s = Setting::Parity; return true;
    case kSetStopSize: s = Setting::StopSize; return true;
    case kSetControl:
      if (value <= kControlHardware)
        s = Setting::Flow;
      else if (value <= kControlBreakOff)
        s = Setting::Break;
      else if (value <= kControlDtrOff)
        s = Setting::Dtr;
      else if (value <= kControlRtsOff)
        s = Setting::Rts;
      else
        return false;  // inbound flow control and DCD/DSR settings: never asked for
      return true;
    default: return false;
  }
}

// One setting asked for and the value that confirms it.
struct Request {
  Setting setting;
  DWORD value;
};

// Commands for the wire with the settings they ask for.
struct Batch {
  Bytes bytes;
  std::vector<Request> requests;
  void Add(BYTE command, Setting setting, DWORD value) {
    if (command == kSetBaudRate)
      AppendCommand(bytes, command,
                    {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 8),
                     static_cast<BYTE>(value)});
    else
      AppendCommand(bytes, command, {static_cast<BYTE>(value)});
    requests.push_back({setting, value});
  }
  // The query that closes the batch: its answer comes after every answer to
  // what was sent before it.
  void Close() { AppendCommand(bytes, kSetBaudRate, {0, 0, 0, 0}); }
};

// RFC 2217 stop-size values.
inline constexpr BYTE kStopOne = 1;
inline constexpr BYTE kStopTwo = 2;
inline constexpr BYTE kStopOneAndHalf = 3;

// The commands for line settings: speed, framing, flow control, DTR and RTS.
// 1.5 stop bits are asked for as such (value 3): the server's UART may have them.
inline Batch SettingsCommands(const DCB& dcb) {
  Batch out;
  out.Add(kSetBaudRate, Setting::Baud, dcb.BaudRate);
  out.Add(kSetDataSize, Setting::DataSize, dcb.ByteSize);
  // RFC 2217 parity: 1 none, 2 odd, 3 even, 4 mark, 5 space (the DCB's codes plus one).
  out.Add(kSetParity, Setting::Parity, static_cast<DWORD>(dcb.Parity + 1));
  out.Add(kSetStopSize, Setting::StopSize,
          dcb.StopBits == ONESTOPBIT    ? kStopOne
          : dcb.StopBits == TWOSTOPBITS ? kStopTwo
                                        : kStopOneAndHalf);
  const bool hardware = dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
  out.Add(kSetControl, Setting::Flow, hardware ? kControlHardware : dcb.fOutX ? kControlXonXoff : kControlNoFlow);
  out.Add(kSetControl, Setting::Dtr, dcb.fDtrControl != DTR_CONTROL_DISABLE ? kControlDtrOn : kControlDtrOff);
  if (!hardware)
    out.Add(kSetControl, Setting::Rts, dcb.fRtsControl != RTS_CONTROL_DISABLE ? kControlRtsOn : kControlRtsOff);
  out.Close();
  return out;
}

// Data bytes for the wire: every 0xFF doubled. Returns how many of `data` went
// into `out` before it reached `room` bytes (a doubled 0xFF is never split).
inline std::size_t EscapeData(const BYTE* data, std::size_t size, Bytes& out, std::size_t room) {
  std::size_t i = 0;
  for (; i < size; ++i) {
    const bool iac = data[i] == kIac;
    if (out.size() + (iac ? 2 : 1) > room) break;
    out.push_back(data[i]);
    if (iac) out.push_back(kIac);
  }
  return i;
}

// What the server has said beside the data.
struct ServerState {
  bool comPortGranted = false;  // DO COM-PORT-OPTION
  bool comPortRefused = false;  // DONT COM-PORT-OPTION
  BYTE modemState = 0;          // the latest NOTIFY-MODEMSTATE
  std::string signature;        // the server's answer to SIGNATURE, if any
  // The latest answer to each setting, and how many answers it has had.
  struct Answer {
    std::uint32_t count = 0;
    DWORD value = 0;
  };
  Answer answers[kSettingCount] = {};
  const Answer& answer(Setting s) const { return answers[static_cast<std::size_t>(s)]; }
};

// Raw bytes of one subnegotiation (after IAC SB, up to the IAC of its end)
// beyond which it is taken as never ending.
inline constexpr std::size_t kSubnegotiationLimit = 4096;

// The receiving half of a telnet connection: data bytes out, everything else
// taken in. A command may be split over reads anywhere; the parser keeps its
// state between them.
class Parser {
 public:
  // Our own requests (Opening) count as asked, so that the server's DO / WILL
  // in answer is not answered again.
  Parser() {
    for (const BYTE o : {kComPort, kBinary, kSuppressGoAhead}) us_[o] = Side::Asked;
    for (const BYTE o : {kBinary, kSuppressGoAhead}) them_[o] = Side::Asked;
  }

  // Takes raw[0..size) and writes the data bytes to `out` (room for `size`:
  // there are never more data bytes than raw ones; `out` may be `raw` itself).
  // Line-state notifications go to `in`, answers the client owes the server
  // (option negotiation) are appended to `reply`. Returns the data byte count.
  // Once the stream is broken, nothing more is taken.
  std::size_t Feed(const BYTE* raw, std::size_t size, BYTE* out, LineInput& in, Bytes& reply) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size && !broken_; ++i) {
      const BYTE b = raw[i];
      switch (state_) {
        case State::Data:
          if (b == kIac)
            state_ = State::Iac;
          else
            out[n++] = b;
          break;
        case State::Iac:
          if (b == kIac) {
            out[n++] = kIac;
            state_ = State::Data;
          } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
            verb_ = b;
            state_ = State::Option;
          } else if (b == kSb) {
            sub_.clear();
            subRaw_ = 0;
            state_ = State::Sub;
          } else {
            state_ = State::Data;  // NOP, data mark, go-ahead and the like carry nothing for a serial line
          }
          break;
        case State::Option:
          Negotiate(verb_, b, reply);
          state_ = State::Data;
          break;
        case State::Sub:
          if (++subRaw_ > kSubnegotiationLimit) {
            broken_ = true;
            break;
          }
          if (b == kIac)
            state_ = State::SubIac;
          else
            Keep(b);
          break;
        case State::SubIac:
          if (b == kSe) {
            Subnegotiation(in);
            state_ = State::Data;
          } else if (b == kIac) {
            Keep(kIac);  // a 0xFF of the value
            state_ = State::Sub;
          } else {
            // A command inside a subnegotiation: the server has broken it off.
            // Dropped, and the byte taken again as the command it is.
            sub_.clear();
            state_ = State::Iac;
            --i;
          }
          break;
      }
    }
    return n;
  }

  const ServerState& server() const { return server_; }
  // A subnegotiation ran past kSubnegotiationLimit without its end.
  bool broken() const { return broken_; }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  // Each side of an option: off, asked for by us (answer awaited), on.
  enum class Side : std::uint8_t { Off, Asked, On };

  static bool Wanted(BYTE option) { return option == kBinary || option == kSuppressGoAhead || option == kComPort; }

  void Keep(BYTE b) {
    // Subnegotiations this client reads are a few bytes; a signature may be
    // long and is cut, the rest of the value is dropped.
    if (sub_.size() < 256) sub_.push_back(b);
  }

  void Negotiate(BYTE verb, BYTE option, Bytes& reply) {
    const bool ours = verb == kDo || verb == kDont;  // about what this side does
    Side& side = ours ? us_[option] : them_[option];
    const bool positive = verb == kDo || verb == kWill;
    const BYTE yes = ours ? kWill : kDo;
    const BYTE no = ours ? kWont : kDont;
    if (positive) {
      if (Wanted(option)) {
        if (side == Side::Off) reply.insert(reply.end(), {kIac, yes, option});
        side = Side::On;
      } else {
        reply.insert(reply.end(), {kIac, no, option});
      }
    } else {
      if (side == Side::On) reply.insert(reply.end(), {kIac, no, option});
      side = Side::Off;
    }
    if (option == kComPort && ours) {
      server_.comPortGranted = positive;
      server_.comPortRefused = !positive;
    }
  }

  void Subnegotiation(LineInput& in) {
    if (sub_.size() < 2 || sub_[0] != kComPort) return;
    const BYTE command = sub_[1];
    const BYTE* value = sub_.data() + 2;
    const std::size_t size = sub_.size() - 2;
    if (command == kServerOffset + kNotifyLineState && size >= 1) {
      if (value[0] & kLineBreak) in.breakSeen = true;
      if (value[0] & kLineFraming) in.errors |= CE_FRAME;
      if (value[0] & kLineParity) in.errors |= CE_RXPARITY;
      if (value[0] & kLineOverrun) in.errors |= CE_OVERRUN;
    } else if (command == kServerOffset + kNotifyModemState && size >= 1) {
      server_.modemState = value[0];
    } else if (command > kServerOffset && command <= kServerOffset + kSetControl && size >= 1) {
      const BYTE asked = static_cast<BYTE>(command - kServerOffset);
      if (asked == kSetBaudRate && size < 4) return;
      const DWORD v = asked == kSetBaudRate
                          ? DWORD{value[0]} << 24 | DWORD{value[1]} << 16 | DWORD{value[2]} << 8 | value[3]
                          : value[0];
      Setting s;
      if (!AnsweredSetting(asked, v, s)) return;
      ServerState::Answer& a = server_.answers[static_cast<std::size_t>(s)];
      a.value = v;
      ++a.count;
    } else if (command == kServerOffset && size > 0) {
      server_.signature.assign(value, value + size);
    }
  }

  State state_ = State::Data;
  BYTE verb_ = 0;
  Bytes sub_;
  std::size_t subRaw_ = 0;  // raw bytes of the subnegotiation so far
  bool broken_ = false;
  Side us_[256] = {};
  Side them_[256] = {};
  ServerState server_;
};

}  // namespace platform::linuxdev::telnet
