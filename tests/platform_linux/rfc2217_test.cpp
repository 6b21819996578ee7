// Serial ports behind an RFC 2217 access server ("rfc2217://HOST:PORT"): the
// telnet parser on its own; the port against a scripted server on loopback
// (the commands on the wire, settings and DTR and RTS confirmed, answered
// otherwise or left unanswered, every byte value both ways, line-state
// notifications as events, a closed connection as a gone port, the server's
// faults, each way an open fails); and through ser2net, the real access
// server, to a pty and to a recording server behind it (settings, DTR and RTS
// of a module reset as ser2net passes them on to its device and answers them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <numeric>

#include "platform/comm.h"
#include "platform/core/handles.h"
#include "platform/core/module_reset.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/failure_note.h"
#include "platform/file.h"
#include "platform/linux/telnet_com_port.h"
#include "platform/wide_utf8.h"
#include "support/platform_test_util.h"
#include "support/rfc2217_peer.h"

namespace {

using namespace std::chrono_literals;
using rfc2217_test::AnsweringServer;
using rfc2217_test::Bytes;
using rfc2217_test::Command;
using rfc2217_test::Escaped;
using rfc2217_test::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace telnet = platform::linuxdev::telnet;

// Every byte value, 0xFF in runs of one to four among them.
Bytes AllByteValues() {
  Bytes b;
  for (int round = 0; round < 4; ++round)
    for (int v = 0; v < 256; ++v) {
      b.push_back(static_cast<std::uint8_t>(v));
      if (v % 37 == 0)
        for (int k = 0; k <= round; ++k) b.push_back(0xFF);
    }
  return b;
}

// A case's words as a test name.
std::string CaseName(std::string name) {
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// ---- the parser ----

struct ParseCase {
  const char* name;
  Bytes raw;
  Bytes data;
  Bytes reply;
  DWORD errors = 0;
  bool breakSeen = false;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

const ParseCase kParseCases[] = {
    {"data as it is", {'a', 0, 0x0D, 0xFE}, {'a', 0, 0x0D, 0xFE}, {}},
    {"doubled 0xFF is one data byte", {1, 255, 255, 255, 255, 2}, {1, 255, 255, 2}, {}},
    {"nop and data mark carry nothing", {'x', 255, 241, 'y', 255, 242, 'z'}, {'x', 'y', 'z'}, {}},
    {"the grant and the options asked for are not answered again",
     {255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3},
     {},
     {}},
    {"echo and other offers are refused", {255, 251, 1, 255, 253, 24, 'k'}, {'k'}, {255, 254, 1, 255, 252, 24}},
    {"an option switched off is answered once", {255, 251, 0, 255, 252, 0, 255, 252, 0}, {}, {255, 254, 0}},
    {"break and framing error", {'a', 255, 250, 44, 106, 0x18, 255, 240, 'b'}, {'a', 'b'}, {}, CE_FRAME, true},
    {"parity and overrun", {255, 250, 44, 106, 0x06, 255, 240}, {}, {}, CE_RXPARITY | CE_OVERRUN},
    {"a doubled 0xFF inside a subnegotiation", {255, 250, 44, 101, 0, 0, 255, 255, 255, 240, 7}, {7}, {}},
    {"a subnegotiation broken off by a command", {255, 250, 44, 106, 0x10, 255, 251, 1, 9}, {9}, {255, 254, 1}},
};

// A subnegotiation that never ends breaks the stream at its bound, wherever
// the reads cut it; nothing after it is taken as data.
TEST(Rfc2217Parser, ASubnegotiationWithoutItsEndBreaksTheStream) {
  Bytes raw = {'a', 255, 250, 44, 106};
  raw.insert(raw.end(), telnet::kSubnegotiationLimit, 'x');
  raw.insert(raw.end(), {'b', 255, 240, 'c'});
  for (const std::size_t step : {raw.size(), std::size_t{1}, std::size_t{1000}}) {
    telnet::Parser parser;
    Bytes data, reply;
    platform::LineInput in;
    for (std::size_t at = 0; at < raw.size(); at += step) {
      const std::size_t n = std::min(step, raw.size() - at);
      Bytes out(n);
      out.resize(parser.Feed(raw.data() + at, n, out.data(), in, reply));
      data.insert(data.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(parser.broken()) << step;
    EXPECT_EQ(data, Bytes{'a'}) << step;
  }
  // At the bound (the bytes after IAC SB up to the IAC of its end), the
  // subnegotiation ends as usual.
  Bytes fits = {255, 250, 44, 106};
  fits.insert(fits.end(), telnet::kSubnegotiationLimit - 3, 'x');
  fits.insert(fits.end(), {255, 240, 'c'});
  telnet::Parser parser;
  Bytes out(fits.size()), reply;
  platform::LineInput in;
  out.resize(parser.Feed(fits.data(), fits.size(), out.data(), in, reply));
  EXPECT_FALSE(parser.broken());
  EXPECT_EQ(out, Bytes{'c'});
}

class ParserTest : public ::testing::TestWithParam<ParseCase> {};

// Whole, and one byte at a time: a command may be cut anywhere between reads.
TEST_P(ParserTest, TakesCommandsOutOfTheDataWhereverTheReadsCut) {
  const ParseCase& c = GetParam();
  for (const std::size_t step : {c.raw.size(), std::size_t{1}}) {
    SCOPED_TRACE(step == 1 ? "byte by byte" : "whole");
    telnet::Parser parser;
    Bytes data, reply;
    platform::LineInput in;
    for (std::size_t at = 0; at < c.raw.size(); at += step) {
      const std::size_t n = std::min(step, c.raw.size() - at);
      Bytes out(n);
      out.resize(parser.Feed(c.raw.data() + at, n, out.data(), in, reply));
      data.insert(data.end(), out.begin(), out.end());
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(in.errors, c.errors);
    EXPECT_EQ(in.breakSeen, c.breakSeen);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ParserTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& test) { return CaseName(test.param.name); });

TEST(Rfc2217Parser, KeepsTheServersAnswers) {
  telnet::Parser parser;
  const Bytes raw = [] {
    Bytes b = Command(101, {0x00, 0x01, 0xC2, 0x00});
    const Bytes sig = Command(100, {'s', 'e', 'r'});
    const Bytes modem = Command(107, {0xB0});
    b.insert(b.end(), sig.begin(), sig.end());
    b.insert(b.end(), modem.begin(), modem.end());
    // SET-CONTROL answers, told apart by their values: flow control, DTR, RTS.
    for (const std::uint8_t v : {std::uint8_t{1}, std::uint8_t{9}, std::uint8_t{11}}) {
      const Bytes control = Command(105, {v});
      b.insert(b.end(), control.begin(), control.end());
    }
    const Bytes stop = Command(104, {2});
    b.insert(b.end(), stop.begin(), stop.end());
    return b;
  }();
  Bytes out(raw.size()), reply;
  platform::LineInput in;
  EXPECT_EQ(parser.Feed(raw.data(), raw.size(), out.data(), in, reply), 0u);
  EXPECT_EQ(parser.server().answer(telnet::Setting::Baud).value, 115200u);
  EXPECT_EQ(parser.server().answer(telnet::Setting::Baud).count, 1u);
  EXPECT_EQ(parser.server().signature, "ser");
  EXPECT_EQ(parser.server().modemState, 0xB0);
  const struct {
    telnet::Setting setting;
    DWORD value;
  } answered[] = {{telnet::Setting::Flow, 1},
                  {telnet::Setting::Dtr, 9},
                  {telnet::Setting::Rts, 11},
                  {telnet::Setting::StopSize, 2}};
  for (const auto& a : answered) {
    EXPECT_EQ(parser.server().answer(a.setting).value, a.value) << telnet::SettingName(a.setting);
    EXPECT_EQ(parser.server().answer(a.setting).count, 1u) << telnet::SettingName(a.setting);
  }
  EXPECT_EQ(parser.server().answer(telnet::Setting::Parity).count, 0u);
}

TEST(Rfc2217Address, SplitsHostAndPort) {
  const struct {
    const char* target;
    const char* host;
    const char* port;
  } cases[] = {
      {"rfc2217://127.0.0.1:4001", "127.0.0.1", "4001"},
      {"rfc2217://bench-7.lab:65535", "bench-7.lab", "65535"},
      {"rfc2217://[::1]:7000", "::1", "7000"},
  };
  for (const auto& c : cases) {
    platform::Rfc2217Address a;
    std::string why;
    ASSERT_TRUE(platform::ParseRfc2217(c.target, a, why)) << c.target << ": " << why;
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

// ---- the port against a scripted server ----

class Rfc2217Port : public ::testing::Test {
 protected:
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    platform::InstallSettings(platform::Settings{});
  }

  // Settings that map "COM1:" to `target`, the trace into the test's directory.
  void Map(const std::string& target) {
    platform::Settings s;
    s.devices[L"COM1:"] = target;
    platform_test::TraceTo(dir_.path() / "trace.log", s);
    platform::InstallSettings(std::move(s));
  }
  std::string Trace() const { return platform_test::TraceWritten(dir_.path() / "trace.log"); }

  // Opens "COM1:" in the background; the result with its last error and the
  // words of a failure (both the opening thread's own).
  struct Opened {
    HANDLE handle;
    DWORD error;
    std::wstring why;
  };
  static std::future<Opened> OpenLater() {
    return std::async(std::launch::async, [] {
      HANDLE h = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      const DWORD error = GetLastError();
      return Opened{h, error, platform::LastDeviceFailure()};
    });
  }

  // Opens "COM1:" through the scripted server, which grants the port control.
  void OpenGranted() {
    Map(server_.address());
    auto open = OpenLater();
    ASSERT_TRUE(server_.Accept());
    ASSERT_TRUE(server_.Grant());
    const Opened o = open.get();
    ASSERT_NE(o.handle, INVALID_HANDLE_VALUE) << o.error << "\n" << Trace();
    port_ = o.handle;
    server_.Forget();
  }

  // Opens "COM1:" through `server`, an answering one; the commands of the
  // open are left out of CommandsSinceOpen.
  void OpenAnswered(AnsweringServer& server) {
    Map(server.address());
    auto open = OpenLater();
    const Opened o = open.get();
    ASSERT_NE(o.handle, INVALID_HANDLE_VALUE) << o.error << "\n" << Trace();
    port_ = o.handle;
    opened_ = server.Commands().size();
  }
  std::vector<Bytes> CommandsSinceOpen(const AnsweringServer& server) const {
    std::vector<Bytes> v;
    const auto all = server.Commands();
    for (std::size_t i = opened_; i < all.size(); ++i) v.push_back(all[i].command);
    return v;
  }
  bool WaitForCommands(const AnsweringServer& server, std::size_t count) const {
    return server.WaitFor([&](const auto& all) { return all.size() >= opened_ + count; });
  }

  void Timeouts(DWORD readConstant) {
    COMMTIMEOUTS t{0, 0, readConstant, 0, 5000};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
  }

  platform_test::TempDir dir_;
  FakeServer server_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  std::size_t opened_ = 0;
};

// The query of the speed that closes every batch of commands whose answers are awaited.
const Bytes kClosingQuery = {1, 0, 0, 0, 0};

DCB ModuleDcb() {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = CBR_115200;
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONE5STOPBITS;
  return d;
}

struct CallCase {
  const char* name;
  void (*call)(HANDLE);
  std::vector<Bytes> commands;  // COM-PORT-OPTION command and value, as the server reads them
};
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

const CallCase kCallCases[] = {
    {"module line settings",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x01, 0xC2, 0x00}, {2, 8}, {3, 1}, {4, 3}, {5, 1}, {5, 8}, {5, 11}, kClosingQuery}},
    {"7E2, xon/xoff, DTR and RTS low",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       d.BaudRate = 9600;
       d.ByteSize = 7;
       d.Parity = EVENPARITY;
       d.StopBits = TWOSTOPBITS;
       d.fOutX = 1;
       d.fDtrControl = DTR_CONTROL_DISABLE;
       d.fRtsControl = RTS_CONTROL_DISABLE;
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x00, 0x25, 0x80}, {2, 7}, {3, 3}, {4, 2}, {5, 2}, {5, 9}, {5, 12}, kClosingQuery}},
    {"mark parity, RTS handshake",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       d.Parity = MARKPARITY;
       d.StopBits = ONESTOPBIT;
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x01, 0xC2, 0x00}, {2, 8}, {3, 4}, {4, 1}, {5, 3}, {5, 8}, kClosingQuery}},
    {"a speed with 0xFF in it",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       d.BaudRate = 0x0001FFFF;
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x01, 0xFF, 0xFF}, {2, 8}, {3, 1}, {4, 3}, {5, 1}, {5, 8}, {5, 11}, kClosingQuery}},
    {"DTR and RTS",
     [](HANDLE h) {
       for (const DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS}) EXPECT_TRUE(EscapeCommFunction(h, f)) << f;
     },
     {{5, 8}, kClosingQuery, {5, 9}, kClosingQuery, {5, 11}, kClosingQuery, {5, 12}, kClosingQuery}},
    {"break and flow control",
     [](HANDLE h) {
       for (const DWORD f : {SETBREAK, CLRBREAK, SETXOFF, SETXON}) EXPECT_TRUE(EscapeCommFunction(h, f)) << f;
     },
     {{5, 5}, {5, 6}, {8}, {9}}},
    {"purges",
     [](HANDLE h) {
       for (const DWORD f : {PURGE_RXCLEAR, PURGE_TXCLEAR, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT})
         EXPECT_TRUE(PurgeComm(h, f)) << f;
     },
     {{12, 1}, {12, 2}, {12, 3}}},
    {"line events watched while the mask asks for them",
     [](HANDLE h) {
       for (const DWORD m : {DWORD{EV_RXCHAR}, DWORD{EV_RXCHAR | EV_ERR}, DWORD{EV_BREAK}, DWORD{EV_RXCHAR}})
         EXPECT_TRUE(SetCommMask(h, m)) << m;
     },
     {{10, 0x1E}, {10, 0x00}}},
};

class Rfc2217Calls : public Rfc2217Port, public ::testing::WithParamInterface<CallCase> {};

// Against a server that answers every command as asked.
TEST_P(Rfc2217Calls, SendTheirCommandsInTheStream) {
  AnsweringServer server;
  ASSERT_NO_FATAL_FAILURE(OpenAnswered(server));
  GetParam().call(port_);
  ASSERT_TRUE(WaitForCommands(server, GetParam().commands.size()));
  EXPECT_EQ(CommandsSinceOpen(server), GetParam().commands);
  EXPECT_TRUE(server.Data().empty());
  EXPECT_THAT(Trace(), Not(HasSubstr("not confirmed")));
}

INSTANTIATE_TEST_SUITE_P(Calls, Rfc2217Calls, ::testing::ValuesIn(kCallCases),
                         [](const auto& test) { return CaseName(test.param.name); });

// ---- settings and modem lines confirmed by the server ----

using Policy = AnsweringServer::Policy;

// A policy that answers every command faithfully but those that `pick` names,
// which get `answer` (nullopt: none).
Policy AllBut(bool (*pick)(const Bytes&), std::optional<Bytes> answer) {
  return [pick, answer](const Bytes& command, const Bytes& faithful) -> std::optional<Bytes> {
    return pick(command) ? answer : std::optional<Bytes>(faithful);
  };
}

struct ConfirmCase {
  const char* name;
  Policy policy;
  bool set;                         // SetCommState succeeds
  std::vector<const char*> traced;  // after "COM1: rfc2217://127.0.0.1:PORT: "
  bool twoStopBitsAsked;            // SET-STOPSIZE 2 follows the settings
  const char* why = nullptr;        // the failure's reason, after the address
};
void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }

const ConfirmCase kConfirmCases[] = {
    {"every setting confirmed", AnsweringServer::Faithful, true, {}, false},
    // ser2net on any device.
    {"1.5 stop bits unanswered",
     AllBut(
         [](const Bytes& c) {
           return c == Bytes{4, 3};
         },
         std::nullopt),
     true,
     {"1.5 stop bits not confirmed by the server (no answer); asking for 2 stop bits, as a local port runs"},
     true},
    {"1.5 stop bits answered as 1",
     AllBut(
         [](const Bytes& c) {
           return c == Bytes{4, 3};
         },
         Bytes{104, 1}),
     true,
     {"1.5 stop bits not confirmed by the server (it answered 1 stop bit); asking for 2 stop bits"},
     true},
    {"2 stop bits not confirmed either",
     AllBut([](const Bytes& c) { return c[0] == 4; }, std::nullopt),
     true,
     {"1.5 stop bits not confirmed by the server (no answer); asking for 2 stop bits",
      "2 stop bits not confirmed by the server (no answer)"},
     true},
    // ser2net on a pty.
    {"DTR and RTS unanswered",
     AllBut(
         [](const Bytes& c) {
           return c == Bytes{5, 8} || c == Bytes{5, 11};
         },
         std::nullopt),
     true,
     {"DTR on not confirmed by the server (no answer)", "RTS on not confirmed by the server (no answer)"},
     false},
    {"another speed",
     AllBut([](const Bytes& c) { return c[0] == 1; }, Bytes{101, 0x00, 0x00, 0x25, 0x80}),
     false,
     {"115200 baud not confirmed by the server (it answered 9600 baud)"},
     false,
     "the server set 9600 baud, not 115200 baud"},
    {"other data bits",
     AllBut([](const Bytes& c) { return c[0] == 2; }, Bytes{102, 7}),
     false,
     {"8 data bits not confirmed by the server (it answered 7 data bits)"},
     false,
     "the server set 7 data bits, not 8 data bits"},
    {"a server that answers nothing",
     [](const Bytes&, const Bytes&) -> std::optional<Bytes> { return std::nullopt; },
     true,
     {"115200 baud not confirmed by the server (no answer within 1000 ms)",
      "1.5 stop bits not confirmed by the server (no answer within 1000 ms); asking for 2 stop bits"},
     true},
};

class Rfc2217Confirmation : public Rfc2217Port, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(Rfc2217Confirmation, TheModulesLineSettings) {
  const ConfirmCase& c = GetParam();
  AnsweringServer server(c.policy);
  ASSERT_NO_FATAL_FAILURE(OpenAnswered(server));
  DCB d = ModuleDcb();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "again");
    const BOOL set = SetCommState(port_, &d);
    const DWORD error = GetLastError();
    EXPECT_EQ(set != FALSE, c.set);
    if (!c.set) {
      EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
      EXPECT_EQ(platform::LastDeviceFailure(), platform::FromUtf8(server.address() + ": " + c.why));
    }
    for (const char* t : c.traced) EXPECT_THAT(Trace(), HasSubstr("COM1: " + server.address() + ": " + t));
    if (c.traced.empty()) {
      EXPECT_THAT(Trace(), Not(HasSubstr("not confirmed")));
    }
    const auto commands = CommandsSinceOpen(server);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), Bytes{4, 2}), c.twoStopBitsAsked ? round + 1 : 0);
    if (c.set) {
      DCB now{};
      ASSERT_TRUE(GetCommState(port_, &now));
      EXPECT_EQ(now.StopBits, c.twoStopBitsAsked ? TWOSTOPBITS : ONE5STOPBITS);
    }
  }
  // The fallback is said once for the connection, however often it is made.
  const std::string trace = Trace();
  std::size_t said = 0;
  for (auto at = trace.find("asking for 2 stop bits"); at != std::string::npos;
       at = trace.find("asking for 2 stop bits", at + 1))
    ++said;
  EXPECT_EQ(said, c.twoStopBitsAsked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, Rfc2217Confirmation, ::testing::ValuesIn(kConfirmCases),
                         [](const auto& test) { return CaseName(test.param.name); });

struct ControlCase {
  const char* name;
  Policy policy;
  DWORD function;
  DWORD error;      // ERROR_SUCCESS: done
  const char* why;  // the failure's reason, "ADDRESS" standing for the server's address
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

const ControlCase kControlCases[] = {
    {"DTR confirmed", AnsweringServer::Faithful, SETDTR, ERROR_SUCCESS, ""},
    {"DTR unanswered", AllBut([](const Bytes& c) { return c[0] == 5; }, std::nullopt), SETDTR, ERROR_TIMEOUT,
     "DTR not confirmed by ADDRESS"},
    {"RTS answered with its other level",
     AllBut(
         [](const Bytes& c) {
           return c == Bytes{5, 12};
         },
         Bytes{105, 11}),
     CLRRTS, ERROR_GEN_FAILURE, "RTS not confirmed by ADDRESS (it answered RTS on)"},
};

class Rfc2217Control : public Rfc2217Port, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Rfc2217Control, ModemLinesCarriedOutOnlyWhenTheServerSaysSo) {
  const ControlCase& c = GetParam();
  AnsweringServer server(c.policy);
  ASSERT_NO_FATAL_FAILURE(OpenAnswered(server));
  const BOOL done = EscapeCommFunction(port_, c.function);
  const DWORD error = GetLastError();
  EXPECT_EQ(done != FALSE, c.error == ERROR_SUCCESS);
  if (c.error == ERROR_SUCCESS) return;
  EXPECT_EQ(error, c.error);
  std::string why = c.why;
  why.replace(why.find("ADDRESS"), 7, server.address());
  EXPECT_EQ(platform::LastDeviceFailure(), platform::FromUtf8(why));
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + server.address() + ": " + (c.function == SETDTR ? "DTR on" : "RTS off") +
                                 " not confirmed by the server"));
}

INSTANTIATE_TEST_SUITE_P(Lines, Rfc2217Control, ::testing::ValuesIn(kControlCases),
                         [](const auto& test) { return CaseName(test.param.name); });

// The module reset's DTR pulse: its width counts from the server's answer to
// the driving edge, so the line is held at least that long at the server; an
// edge not confirmed fails the reset with the words the update tells, and
// the line is still asked back to its resting level.
TEST_F(Rfc2217Port, ResetPulseWaitsForTheServer) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    AnsweringServer server(answered ? AnsweringServer::Faithful
                                    : AllBut(
                                          [](const Bytes& c) {
                                            return c == Bytes{5, 8};
                                          },
                                          std::nullopt));
    platform::Settings s;
    s.devices[L"COM1:"] = server.address();
    s.moduleReset.line = platform::ResetLine::Dtr;
    s.moduleReset.widthMs = 50;
    platform_test::TraceTo(dir_.path() / "trace.log", s);
    platform::InstallSettings(s);
    platform::NoteFailure({});
    const DWORD result = platform::PulseModuleReset(s.moduleReset);
    ASSERT_TRUE(server.WaitFor([](const auto& all) {
      return std::any_of(all.begin(), all.end(), [](const auto& r) { return r.command == Bytes{5, 9}; });
    })) << "the line was not released";
    const auto commands = server.Commands();
    const auto at = [&](const Bytes& c) {
      return std::find_if(commands.begin(), commands.end(), [&](const auto& r) { return r.command == c; })->at;
    };
    if (answered) {
      EXPECT_EQ(result, ERROR_SUCCESS) << Trace();
      EXPECT_GE(at({5, 9}) - at({5, 8}), 50ms);
    } else {
      EXPECT_EQ(result, ERROR_TIMEOUT);
      EXPECT_EQ(platform::LatestFailure(), "DTR not confirmed by " + server.address());
    }
  }
}

// ---- the server's faults ----

struct FaultCase {
  const char* name;
  Bytes first;  // sent once
  Bytes flood;  // then sent again and again until the client ends the connection
  const char* traced;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kFaultCases[] = {
    {"a subnegotiation without its end",
     [] {
       Bytes b = {'o', 'k', 255, 250, 44, 106};
       b.insert(b.end(), 2 * telnet::kSubnegotiationLimit, 'x');
       return b;
     }(),
     {},
     "the server broke the telnet stream (a subnegotiation of more than 4096 bytes without its end); connection ended"},
    {"a flood of zeros", {}, Bytes(65536, 0), "the server floods the line"},
    {"a flood of 0xFF", {}, Bytes(65536, 0xFF), "the server floods the line"},
    {"a flood of telnet commands",
     {},
     [] {
       Bytes b;
       for (int i = 0; i < 32768; ++i) b.insert(b.end(), {255, 241});  // NOP
       return b;
     }(),
     "the server floods the line"},
};

class Rfc2217Faults : public Rfc2217Port, public ::testing::WithParamInterface<FaultCase> {};

// The port goes away as the server's fault, after at most a bounded number of
// bytes delivered as data: never a stream the module's waits take for the
// module's.
TEST_P(Rfc2217Faults, EndTheConnectionAsTheServers) {
  const FaultCase& c = GetParam();
  AnsweringServer server;
  ASSERT_NO_FATAL_FAILURE(OpenAnswered(server));
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port_, &d));
  ASSERT_NO_FATAL_FAILURE(Timeouts(5000));
  auto sender = std::async(std::launch::async, [&] {
    if (!server.Send(c.first)) return;
    // Bounded: a client that never ends the connection fails the test below.
    for (int i = 0; i < 8192 && !c.flood.empty() && server.Send(c.flood); ++i) {
    }
  });
  std::size_t delivered = 0;
  Bytes buffer(65536);
  DWORD n = 0;
  while (ReadFile(port_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && delivered < (64u << 20))
    delivered += n;
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  // Two windows of a second at the flood bound (256 KiB at this speed) at most.
  EXPECT_LT(delivered, 1u << 20);
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + server.address() + ": " + c.traced));
  // The connection ends for the server with the handle (until then a sender
  // may block on a socket that no longer reads).
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  sender.get();
}

INSTANTIATE_TEST_SUITE_P(Streams, Rfc2217Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& test) { return CaseName(test.param.name); });

TEST_F(Rfc2217Port, EveryByteValueBothWays) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  ASSERT_NO_FATAL_FAILURE(Timeouts(5000));
  const Bytes all = AllByteValues();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(port_, all.data(), static_cast<DWORD>(all.size()), &n, nullptr));
  EXPECT_EQ(n, all.size());
  ASSERT_TRUE(server_.ReceiveData(all.size()));
  EXPECT_EQ(server_.Received().data, all);

  ASSERT_TRUE(server_.Send(Escaped(all)));
  Bytes got(all.size());
  ASSERT_TRUE(ReadFile(port_, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  got.resize(n);
  EXPECT_EQ(got, all);
}

// A megabyte each way at once: the writes fill the socket while the server is
// slow to read, the queued rest goes on while the reader waits.
TEST_F(Rfc2217Port, StreamsBothWaysAtOnceWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  ASSERT_NO_FATAL_FAILURE(Timeouts(10000));
  // A megabyte at once is no flood on a line this fast (the server answers
  // nothing here: the settings wait for their answers' time limit).
  DCB fast = ModuleDcb();
  fast.BaudRate = 16000000;
  fast.StopBits = ONESTOPBIT;
  ASSERT_TRUE(SetCommState(port_, &fast));
  Bytes up(1 << 20), down(1 << 20);
  std::uint32_t x = 12345;
  for (auto* b : {&up, &down})
    for (auto& v : *b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<std::uint8_t>(x >> 16);
    }
  auto writer = std::async(std::launch::async, [&] {
    DWORD n = 0;
    return WriteFile(port_, up.data(), static_cast<DWORD>(up.size()), &n, nullptr) && n == up.size();
  });
  auto serverSide = std::async(std::launch::async, [&] {
    const bool sent = server_.Send(Escaped(down));
    return sent && server_.ReceiveData(up.size());
  });
  Bytes got(down.size());
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port_, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  EXPECT_EQ(n, down.size());
  EXPECT_TRUE(got == down);
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(serverSide.get());
  EXPECT_TRUE(server_.Received().data == up);
}

TEST_F(Rfc2217Port, LineStateNotificationsAreLineEvents) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_BREAK | EV_ERR));
  ASSERT_TRUE(server_.Send(Command(106, {0x10 | 0x08})));
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, DWORD{EV_BREAK | EV_ERR});
  DWORD errors = 0;
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(port_, &errors, &st));
  EXPECT_EQ(errors, DWORD{CE_BREAK | CE_FRAME});
  EXPECT_EQ(st.cbInQue, 0u);
}

TEST_F(Rfc2217Port, AClosedConnectionIsAGonePort) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  ASSERT_NO_FATAL_FAILURE(Timeouts(5000));
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_ERR));
  ASSERT_TRUE(server_.Send(Escaped({'l', 'a', 's', 't'})));
  ASSERT_TRUE(server_.ReceiveCommands(1));  // the line-state mask: read, so that the close is an orderly end
  server_.Close();
  // What came before the end is delivered first; then the hang-up shows once
  // as a line error and every call fails as on an unplugged adapter.
  Bytes got(4);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port_, got.data(), 4, &n, nullptr));
  EXPECT_EQ(got, (Bytes{'l', 'a', 's', 't'}));
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &events, nullptr));
  EXPECT_EQ(events, DWORD{EV_ERR});
  EXPECT_FALSE(ReadFile(port_, got.data(), 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_FALSE(WriteFile(port_, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + server_.address() + ": the server closed the connection"));
}

TEST_F(Rfc2217Port, CloseEndsABlockedWaitAndTheConnection) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  auto wait = std::async(std::launch::async, [&] {
    DWORD events = 0;
    return WaitCommEvent(port_, &events, nullptr) ? ERROR_SUCCESS : GetLastError();
  });
  ASSERT_EQ(wait.wait_for(100ms), std::future_status::timeout) << "nothing arrived, the wait must block";
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(wait.get(), ERROR_OPERATION_ABORTED);
  // The server sees the end of the stream.
  EXPECT_TRUE(server_.ReceiveUntil([] { return false; }, 5s) == false);
}

struct OpenFailureCase {
  const char* name;
  void (*server)(FakeServer&);  // null: nobody listens
  DWORD error;
  const char* traced;  // after "COM1: rfc2217://127.0.0.1:PORT: "
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

const OpenFailureCase kOpenFailures[] = {
    {"refused", nullptr, ERROR_DEV_NOT_EXIST, "connect: Connection refused"},
    {"the server's device cannot be opened",
     [](FakeServer& s) {
       const std::string text = "Device open failure: No such file or directory\r\n";
       s.Send({255, 253, 44});
       s.Send(Bytes(text.begin(), text.end()));
       s.Close();
     },
     ERROR_DEV_NOT_EXIST, "the server closed the connection: \"Device open failure: No such file or directory\""},
    {"no port control",
     [](FakeServer& s) {
       s.Send({255, 254, 44});
     },
     ERROR_NOT_SUPPORTED, "the server refused the port control (COM-PORT-OPTION)"},
    {"a server that says nothing", [](FakeServer&) {}, ERROR_TIMEOUT,
     "no answer within 5 s waiting for the port control"},
};

class Rfc2217OpenFailure : public Rfc2217Port, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(Rfc2217OpenFailure, FailsTheOpenWithTheAddressAndTheReason) {
  const OpenFailureCase& c = GetParam();
  const std::string address = c.server ? server_.address() : rfc2217_test::Address(rfc2217_test::FreePort());
  Map(address);
  auto open = OpenLater();
  if (c.server) {
    ASSERT_TRUE(server_.Accept());
    c.server(server_);
  }
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready) << "the open has no time limit";
  const Opened o = open.get();
  EXPECT_EQ(o.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(o.error, c.error);
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + address + ": " + c.traced));
  // The same words, address first, are the open's reason for whoever tells the failure.
  EXPECT_THAT(o.why, ::testing::StartsWith(platform::FromUtf8(address + ": " + c.traced)));
}

INSTANTIATE_TEST_SUITE_P(Opens, Rfc2217OpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& test) { return CaseName(test.param.name); });

// ---- through ser2net ----

// duplink -> ser2net (telnet(rfc2217) accepter) -> ser2net's RFC 2217 client
// -> the answering server: what ser2net does to its device is what the
// answering server reads, and ser2net answers what that server answers. (A
// pty, the simulator's line, has no modem lines, so DTR and RTS are watched
// here, one hop further on.)
class ThroughSer2net : public Rfc2217Port {
 protected:
  // ser2net in front of a far server that answers as `policy` says.
  void StartChain(Policy policy = AnsweringServer::Faithful) {
    far_.emplace(std::move(policy));
    ser2net_.emplace(dir_.path(), "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(far_->port()),
                     rfc2217_test::kReadmeOptions);
    ASSERT_TRUE(ser2net_->ready()) << "ser2net did not start: " << ser2net_->log();
  }
  // The SET-CONTROL commands for DTR and RTS among `all`, with their times.
  static std::vector<AnsweringServer::Received> ModemLineControls(const std::vector<AnsweringServer::Received>& all) {
    std::vector<AnsweringServer::Received> v;
    for (const auto& r : all) {
      const Bytes& c = r.command;
      if (c.size() == 2 && c[0] == 5 && (c[1] == 8 || c[1] == 9 || c[1] == 11 || c[1] == 12)) v.push_back(r);
    }
    return v;
  }
  DWORD Pulse(platform::ResetLine line, bool activeLow, DWORD widthMs) {
    platform::Settings s;
    s.devices[L"COM1:"] = ser2net_->address();
    s.moduleReset.line = line;
    s.moduleReset.activeLow = activeLow;
    s.moduleReset.widthMs = widthMs;
    platform_test::TraceTo(dir_.path() / "trace.log", s);
    platform::InstallSettings(s);
    platform::NoteFailure({});
    return platform::PulseModuleReset(s.moduleReset);
  }

  std::optional<AnsweringServer> far_;
  std::optional<rfc2217_test::Ser2net> ser2net_;
};

TEST_F(ThroughSer2net, LineSettingsReachTheDevice) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  Map(ser2net_->address());
  port_ = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port_, INVALID_HANDLE_VALUE) << Trace() << ser2net_->log();
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port_, &d));
  const Bytes baud = {1, 0x00, 0x01, 0xC2, 0x00}, stop = {4, 3};
  const auto has = [&](const auto& all, const Bytes& c) {
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.command == c; });
  };
  EXPECT_TRUE(far_->WaitFor([&](const auto& all) { return has(all, baud) && has(all, stop); })) << ser2net_->log();
  // Confirmed all the way: ser2net passed the far server's answers on.
  EXPECT_THAT(Trace(), Not(HasSubstr("not confirmed")));
}

struct ResetCase {
  const char* name;
  platform::ResetLine line;
  bool activeLow;
  std::vector<int> controls;  // SET-CONTROL values in order
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetThroughSer2net : public ThroughSer2net, public ::testing::WithParamInterface<ResetCase> {};

// The module reset's pulse, with the port held by nobody: the pulse opens
// "COM1:" (through ser2net) for itself and closes it again. Each edge is
// confirmed before the next; the line stays driven at the device for at
// least the pulse's width.
TEST_P(ResetThroughSer2net, PulseReachesTheDevice) {
  const ResetCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartChain());
  EXPECT_EQ(Pulse(c.line, c.activeLow, 20), ERROR_SUCCESS) << Trace();
  ASSERT_TRUE(far_->WaitFor([&](const auto& all) { return ModemLineControls(all).size() >= c.controls.size(); }))
      << ser2net_->log();
  const auto edges = ModemLineControls(far_->Commands());
  std::vector<int> values;
  for (const auto& r : edges) values.push_back(r.command[1]);
  EXPECT_EQ(values, c.controls);
  ASSERT_GE(edges.size(), 2u);
  EXPECT_GE(edges[1].at - edges[0].at, 20ms);
}

INSTANTIATE_TEST_SUITE_P(Lines, ResetThroughSer2net,
                         ::testing::Values(ResetCase{"dtr", platform::ResetLine::Dtr, false, {8, 9}},
                                           ResetCase{"dtr_active_low", platform::ResetLine::Dtr, true, {9, 8}},
                                           ResetCase{"rts", platform::ResetLine::Rts, false, {11, 12}},
                                           ResetCase{"rts_active_low", platform::ResetLine::Rts, true, {12, 11}}),
                         [](const auto& test) { return std::string(test.param.name); });

// A device that cannot carry the line out (the far server leaves DTR
// unanswered, as ser2net on a pty does): ser2net does not answer either, and
// the reset fails with the address of the server it went through.
TEST_F(ThroughSer2net, AnUnconfirmedPulseFailsTheReset) {
  ASSERT_NO_FATAL_FAILURE(StartChain(AllBut([](const Bytes& c) { return c == Bytes{5, 8}; }, std::nullopt)));
  EXPECT_EQ(Pulse(platform::ResetLine::Dtr, false, 20), ERROR_TIMEOUT);
  EXPECT_EQ(platform::LatestFailure(), "DTR not confirmed by " + ser2net_->address());
  EXPECT_THAT(Trace(), HasSubstr("module reset: COM1: cannot drive DTR, error 0x000005B4: DTR not confirmed by " +
                                 ser2net_->address()));
}

// ser2net serving a pty, as the simulator's bench does: it never confirms 1.5
// stop bits; asked for 2 in their place, the device runs 2 (cstopb), as a
// local port would.
TEST_F(Rfc2217Port, Ser2netOnAPtyRunsTwoStopBitsForOneAndAHalf) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  rfc2217_test::Ser2net ser2net(dir_.path(), "serialdev," + slave + ",115200n81,local", rfc2217_test::kReadmeOptions);
  ASSERT_TRUE(ser2net.ready()) << ser2net.log();
  Map(ser2net.address());
  port_ = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port_, INVALID_HANDLE_VALUE) << Trace() << ser2net.log();
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port_, &d));
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + ser2net.address() +
                                 ": 1.5 stop bits not confirmed by the server (no answer); asking for 2 stop bits"));
  // And neither DTR nor RTS: a pty has no modem lines.
  EXPECT_THAT(Trace(), HasSubstr("DTR on not confirmed by the server (no answer)"));
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u) << "the device runs one stop bit";
  EXPECT_EQ(::cfgetospeed(&t), B115200);
  ::close(fd);
  CloseHandle(port_);
  port_ = INVALID_HANDLE_VALUE;
  ::close(master);
}

}  // namespace
