// Serial ports behind an RFC 2217 access server ("rfc2217://HOST:PORT"): the
// telnet parser on its own; the port against a scripted server on loopback
// (the commands on the wire, every byte value both ways, line-state
// notifications as events, a closed connection as a gone port, each way an
// open fails); and through ser2net, the real access server, to a recording
// server behind it (settings, DTR and RTS of a module reset as ser2net passes
// them on to its device).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "platform/comm.h"
#include "platform/core/handles.h"
#include "platform/core/module_reset.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/linux/telnet_com_port.h"
#include "platform/wide_utf8.h"
#include "support/platform_test_util.h"
#include "support/rfc2217_peer.h"

namespace {

using namespace std::chrono_literals;
using rfc2217_test::Bytes;
using rfc2217_test::Command;
using rfc2217_test::Escaped;
using rfc2217_test::FakeServer;
using ::testing::HasSubstr;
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
    return b;
  }();
  Bytes out(raw.size()), reply;
  platform::LineInput in;
  EXPECT_EQ(parser.Feed(raw.data(), raw.size(), out.data(), in, reply), 0u);
  EXPECT_EQ(parser.server().answeredBaud, 115200u);
  EXPECT_EQ(parser.server().signature, "ser");
  EXPECT_EQ(parser.server().modemState, 0xB0);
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

  void Timeouts(DWORD readConstant) {
    COMMTIMEOUTS t{0, 0, readConstant, 0, 5000};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
  }

  platform_test::TempDir dir_;
  FakeServer server_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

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
     {{1, 0x00, 0x01, 0xC2, 0x00}, {2, 8}, {3, 1}, {4, 3}, {5, 1}, {5, 8}, {5, 11}}},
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
     {{1, 0x00, 0x00, 0x25, 0x80}, {2, 7}, {3, 3}, {4, 2}, {5, 2}, {5, 9}, {5, 12}}},
    {"mark parity, RTS handshake",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       d.Parity = MARKPARITY;
       d.StopBits = ONESTOPBIT;
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x01, 0xC2, 0x00}, {2, 8}, {3, 4}, {4, 1}, {5, 3}, {5, 8}}},
    {"a speed with 0xFF in it",
     [](HANDLE h) {
       DCB d = ModuleDcb();
       d.BaudRate = 0x0001FFFF;
       EXPECT_TRUE(SetCommState(h, &d));
     },
     {{1, 0x00, 0x01, 0xFF, 0xFF}, {2, 8}, {3, 1}, {4, 3}, {5, 1}, {5, 8}, {5, 11}}},
    {"DTR and RTS",
     [](HANDLE h) {
       for (const DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS}) EXPECT_TRUE(EscapeCommFunction(h, f)) << f;
     },
     {{5, 8}, {5, 9}, {5, 11}, {5, 12}}},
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

TEST_P(Rfc2217Calls, SendTheirCommandsInTheStream) {
  ASSERT_NO_FATAL_FAILURE(OpenGranted());
  GetParam().call(port_);
  ASSERT_TRUE(server_.ReceiveCommands(GetParam().commands.size()));
  EXPECT_EQ(server_.Received().commands, GetParam().commands);
  EXPECT_TRUE(server_.Received().data.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, Rfc2217Calls, ::testing::ValuesIn(kCallCases),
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
// -> the recording server: what ser2net does to its device is what the
// recording server reads. (A pty, the simulator's line, has no modem lines, so
// DTR and RTS are watched here, one hop further on.)
class ThroughSer2net : public Rfc2217Port {
 protected:
  void SetUp() override {
    ser2net_.emplace(dir_.path(), "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(server_.port()));
    ASSERT_TRUE(ser2net_->ready()) << "ser2net did not start: " << ser2net_->log();
  }
  // Opens "COM1:" through ser2net, which connects to the recording server.
  void OpenThrough() {
    Map(ser2net_->address());
    auto open = OpenLater();
    ASSERT_TRUE(server_.Accept()) << "ser2net did not connect on: " << ser2net_->log();
    ASSERT_TRUE(server_.Send({255, 253, 44, 255, 251, 0, 255, 253, 0}));
    const Opened o = open.get();
    ASSERT_NE(o.handle, INVALID_HANDLE_VALUE) << o.error << "\n" << Trace() << ser2net_->log();
    port_ = o.handle;
  }
  // The SET-CONTROL values for DTR and RTS the recording server has read.
  std::vector<int> ModemLineControls() const {
    std::vector<int> v;
    for (const Bytes& c : server_.Received().commands)
      if (c.size() == 2 && c[0] == 5 && (c[1] == 8 || c[1] == 9 || c[1] == 11 || c[1] == 12)) v.push_back(c[1]);
    return v;
  }

  std::optional<rfc2217_test::Ser2net> ser2net_;
};

TEST_F(ThroughSer2net, LineSettingsReachTheDevice) {
  ASSERT_NO_FATAL_FAILURE(OpenThrough());
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port_, &d));
  const Bytes baud = {1, 0x00, 0x01, 0xC2, 0x00}, stop = {4, 3};
  const auto has = [&](const Bytes& c) {
    const auto all = server_.Received().commands;
    return std::find(all.begin(), all.end(), c) != all.end();
  };
  EXPECT_TRUE(server_.ReceiveUntil([&] { return has(baud) && has(stop); })) << ser2net_->log();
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
// "COM1:" (through ser2net) for itself and closes it again.
TEST_P(ResetThroughSer2net, PulseReachesTheDevice) {
  const ResetCase& c = GetParam();
  platform::Settings s;
  s.devices[L"COM1:"] = ser2net_->address();
  s.moduleReset.line = c.line;
  s.moduleReset.activeLow = c.activeLow;
  s.moduleReset.widthMs = 20;
  platform_test::TraceTo(dir_.path() / "trace.log", s);
  platform::InstallSettings(s);
  auto pulse = std::async(std::launch::async, [&] { return platform::PulseModuleReset(s.moduleReset); });
  ASSERT_TRUE(server_.Accept()) << ser2net_->log();
  ASSERT_TRUE(server_.Send({255, 253, 44, 255, 251, 0, 255, 253, 0}));
  EXPECT_EQ(pulse.get(), ERROR_SUCCESS) << Trace();
  EXPECT_TRUE(server_.ReceiveUntil([&] { return ModemLineControls().size() >= c.controls.size(); })) << ser2net_->log();
  EXPECT_EQ(ModemLineControls(), c.controls);
}

INSTANTIATE_TEST_SUITE_P(Lines, ResetThroughSer2net,
                         ::testing::Values(ResetCase{"dtr", platform::ResetLine::Dtr, false, {8, 9}},
                                           ResetCase{"dtr_active_low", platform::ResetLine::Dtr, true, {9, 8}},
                                           ResetCase{"rts", platform::ResetLine::Rts, false, {11, 12}},
                                           ResetCase{"rts_active_low", platform::ResetLine::Rts, true, {12, 11}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
