// The bridge's peer and log choices and the opening of its ports, on the test
// platform's scripted serial devices and registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/test/test_platform.h"
#include "platform/ui/test/test_ui.h"
#include "support/bridge_fixture.h"

namespace bridge_test {
namespace {

using ::testing::ElementsAre;
namespace pt = platform::test;

// FFUART takes its Index from the first key and BTUART from the second. Filling the wrong one is
// how the tables make a key that is missing for the port under test.
constexpr LPCWSTR kSerial = L"Drivers\\BuiltIn\\Serial";
constexpr LPCWSTR kSerial2 = L"Drivers\\BuiltIn\\Serial2";

// Shared base of the port tests. It uses the default renderer so that pane text and message boxes
// can be read back through pt, and it runs the port functions on the user-interface thread that
// owns the window.
class BridgePortsTest : public BridgeFixture {
 protected:
  BridgePortsTest() : BridgeFixture(&platform::ui::DefaultRenderer()) {}
  // Adds no device and no registry value: each test has to supply what its open needs before it
  // opens.
  void SetUpPlatform() override { pt::Reset(); }

  std::wstring Pane() const { return pt::PaneText(window()); }
  // Succeeds with 1 only if the test has stored an Index under kSerial and added the device it
  // names.
  int OpenFf() {
    return ui_->Run([&] { return OpenBridgePort(window(), L"FFUART"); });
  }
};

// ---- SelectBridgeOption ----

enum class Held { None, Ff, Peer, Both };

// One command id against one state of the ports. Ids 110, 111 and 116 choose peer 1, 2 and 3; ids
// 112 to 115 set LogMode to the id less 112, so 114 gives 2.
struct SelectCase {
  const char* name;
  int command;
  Held held;
  int result;
  std::int32_t peer;     // BridgePeer afterwards (3 before)
  std::int32_t logMode;  // LogMode afterwards (-1 before: shows whether it was set)
  bool box;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the struct's raw bytes, so it has to stay in the struct's namespace.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

// Either open port is enough to refuse a peer choice, with result 1 and a box, while the log
// choices go through in every state listed. An id outside the known ones returns 0 and changes
// nothing.
const SelectCase kSelectCases[] = {
    {"bt_while_closed", 110, Held::None, 0, 1, -1, false},
    {"ir_while_closed", 111, Held::None, 0, 2, -1, false},
    {"irda_repeats_the_choice", 116, Held::None, 0, 3, -1, false},
    {"bt_while_ff_open", 110, Held::Ff, 1, 3, -1, true},
    {"ir_while_peer_open", 111, Held::Peer, 1, 3, -1, true},
    {"irda_while_both_open", 116, Held::Both, 1, 3, -1, true},
    {"log_none_while_both_open", 112, Held::Both, 0, 3, 0, false},
    {"log_peer_to_ff_while_ff_open", 113, Held::Ff, 0, 3, 1, false},
    {"log_ff_to_peer_while_closed", 114, Held::None, 0, 3, 2, false},
    {"log_both_while_peer_open", 115, Held::Peer, 0, 3, 3, false},
    {"other_id", 117, Held::Both, 0, 3, -1, false},
};

class SelectBridgeOptionTest : public BridgePortsTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectBridgeOptionTest, SetsOrRefusesAsThePortsAllow) {
  const SelectCase& c = GetParam();
  // Both ports are made available in every row, so c.held alone decides which are open.
  pt::SetRegistryDword(kSerial, L"Index", 1);
  pt::AddSerialDevice(L"COM1:");
  pt::AddSerialDevice(L"COM3:");
  if (c.held == Held::Ff || c.held == Held::Both) {
    ASSERT_EQ(OpenFf(), 1);
  }
  if (c.held == Held::Peer || c.held == Held::Both) {
    // IrDA stands in for any peer here because its open needs no registry value.
    ASSERT_EQ(ui_->Run([&] { return OpenIrdaPort(window()); }), 1);
  }
  // Done after the opens, so that a changed value can only come from the command under test.
  LogMode.store(-1);
  // The opens above have already written their texts, so the pane is compared with this snapshot
  // rather than with an empty string.
  const std::wstring paneBefore = Pane();

  EXPECT_EQ(Select(c.command), c.result);

  EXPECT_EQ(BridgePeer, c.peer);
  EXPECT_EQ(LogMode.load(), c.logMode);
  EXPECT_EQ(Pane(), paneBefore) << "the choices never show text";
  const auto boxes = pt::MessageBoxes();
  if (c.box) {
    // Must stop the test on a mismatch, since the lines below index boxes[0].
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"COMs should be released first");
    EXPECT_EQ(boxes[0].caption, L"Error") << "no caption of its own (the platform shows \"Error\")";
    EXPECT_EQ(boxes[0].type, MB_ICONHAND);
    EXPECT_EQ(boxes[0].owner, window());
    EXPECT_TRUE(boxes[0].modal);
  } else {
    EXPECT_TRUE(boxes.empty());
  }
}

// The row names become test names, so each must be unique in its table and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, SelectBridgeOptionTest, ::testing::ValuesIn(kSelectCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(BridgePortsTest, RefusalReturnsOnlyOnceTheBoxIsDismissed) {
  pt::SetRegistryDword(kSerial, L"Index", 1);
  pt::AddSerialDevice(L"COM1:");
  ASSERT_EQ(OpenFf(), 1);
  // Has to be in force before the command is sent; under the default rule the box would not stay
  // up long enough to observe.
  pt::SetBoxRule(pt::HoldBoxes);

  // Select blocks while the box is up, so it runs on another thread and leaves this one free to
  // look at the box and answer it.
  auto result = std::async(std::launch::async, [&] { return Select(111); });
  // Waiting for the box first gives the time-out below its meaning: without it, 50 ms could pass
  // before the command had even reached the refusal.
  ASSERT_TRUE(pt::WaitForMessageBoxes(1));
  EXPECT_EQ(result.wait_for(milliseconds(50)), std::future_status::timeout) << "returned with the box still open";
  ASSERT_TRUE(pt::AnswerMessageBox(0, IDOK));
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(BridgePeer, 3);
}

// ---- OpenBridgePort, OpenIrPort, OpenIrdaPort ----

enum class Opener { Bridge, Ir, Irda };
// What the registry holds for the lookup. From IndexInOtherValue on, the key exists but yields no
// usable Index: the value is absent, is too long for a DWORD, or cannot be queried.
enum class Registry { None, Index, IndexInOtherValue, LongString, QueryFails };
enum class Field { Ff, Peer };

// One open and what it must leave behind. field names the global handle that should receive the
// port, and lineSetUp says whether the open also configures the line.
struct OpenCase {
  const char* name;
  Opener opener;
  LPCWSTR portName;  // OpenBridgePort's argument
  LPCWSTR key;       // the key the registry row fills
  Registry registry;
  DWORD index;
  LPCWSTR device;  // the device that exists, or null
  int result;
  LPCWSTR text;
  Field field;
  bool lineSetUp;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Only a one-digit index makes a port name: 0 and 9 open COM0: and COM9:, while 10 fails although
// COM10: exists. Empty parentheses in a failure text mean the lookup gave no name; a name inside
// them, as in COM4:, means the open itself failed. The port name is case-sensitive: ffuart is
// handled as the BT port and reads kSerial2.
const OpenCase kOpenCases[] = {
    {"ff_index_1", Opener::Bridge, L"FFUART", kSerial, Registry::Index, 1, L"COM1:", 1, L"COM1: opened\r\n", Field::Ff,
     true},
    {"ff_index_9", Opener::Bridge, L"FFUART", kSerial, Registry::Index, 9, L"COM9:", 1, L"COM9: opened\r\n", Field::Ff,
     true},
    {"ff_index_0", Opener::Bridge, L"FFUART", kSerial, Registry::Index, 0, L"COM0:", 1, L"COM0: opened\r\n", Field::Ff,
     true},
    {"ff_index_10", Opener::Bridge, L"FFUART", kSerial, Registry::Index, 10, L"COM10:", 0, L"Open FF() failed.\r\n",
     Field::Ff, false},
    {"ff_key_missing", Opener::Bridge, L"FFUART", kSerial2, Registry::Index, 1, L"COM1:", 0, L"Open FF() failed.\r\n",
     Field::Ff, false},
    {"ff_value_missing", Opener::Bridge, L"FFUART", kSerial, Registry::IndexInOtherValue, 1, L"COM1:", 0,
     L"Open FF() failed.\r\n", Field::Ff, false},
    {"ff_value_longer_than_4_bytes", Opener::Bridge, L"FFUART", kSerial, Registry::LongString, 1, L"COM1:", 0,
     L"Open FF() failed.\r\n", Field::Ff, false},
    {"ff_value_unreadable", Opener::Bridge, L"FFUART", kSerial, Registry::QueryFails, 1, L"COM1:", 0,
     L"Open FF() failed.\r\n", Field::Ff, false},
    {"ff_device_absent", Opener::Bridge, L"FFUART", kSerial, Registry::Index, 4, nullptr, 0,
     L"Open FF(COM4:) failed.\r\n", Field::Ff, false},
    {"bt_index_2", Opener::Bridge, L"BTUART", kSerial2, Registry::Index, 2, L"COM2:", 1, L"COM2: opened\r\n",
     Field::Peer, true},
    {"lower_case_ffuart_is_bt", Opener::Bridge, L"ffuart", kSerial2, Registry::Index, 2, L"COM2:", 1,
     L"COM2: opened\r\n", Field::Peer, true},
    {"lower_case_ffuart_ignores_serial", Opener::Bridge, L"ffuart", kSerial, Registry::Index, 1, L"COM1:", 0,
     L"Open BT() failed.\r\n", Field::Peer, false},
    {"bt_index_10", Opener::Bridge, L"BTUART", kSerial2, Registry::Index, 10, nullptr, 0, L"Open BT() failed.\r\n",
     Field::Peer, false},
    {"bt_device_absent", Opener::Bridge, L"BTUART", kSerial2, Registry::Index, 2, nullptr, 0,
     L"Open BT(COM2:) failed.\r\n", Field::Peer, false},
    {"ir", Opener::Ir, nullptr, nullptr, Registry::None, 0, L"COM5:", 1, L"COM5: (IR)opened\r\n", Field::Peer, false},
    {"ir_absent", Opener::Ir, nullptr, nullptr, Registry::None, 0, nullptr, 0, L"Open IR(COM5:) failed.\r\n",
     Field::Peer, false},
    {"irda", Opener::Irda, nullptr, nullptr, Registry::None, 0, L"COM3:", 1, L"IRDA(COM3:) opened\r\n", Field::Peer,
     false},
    {"irda_absent", Opener::Irda, nullptr, nullptr, Registry::None, 0, nullptr, 0, L"Open IRDA(COM3:) failed.\r\n",
     Field::Peer, false},
};

class OpenPortTest : public BridgePortsTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  int Open(const OpenCase& c) {
    return ui_->Run([&] {
      switch (c.opener) {
        case Opener::Bridge: return OpenBridgePort(window(), c.portName);
        case Opener::Ir: return OpenIrPort(window());
        case Opener::Irda: return OpenIrdaPort(window());
      }
      // Reached only by a value outside the enumerators; -1 matches no expected result, so such a
      // row would fail.
      return -1;
    });
  }
};

TEST_P(OpenPortTest, NamesOpensAndSetsUpThePort) {
  const OpenCase& c = GetParam();
  switch (c.registry) {
    case Registry::None: break;
    case Registry::Index: pt::SetRegistryDword(c.key, L"Index", c.index); break;
    case Registry::IndexInOtherValue: pt::SetRegistryDword(c.key, L"Port", c.index); break;
    case Registry::LongString:
      pt::SetRegistryString(c.key, L"Index", L"12");  // 6 bytes with its zero
      break;
    case Registry::QueryFails:
      // The right value is stored as well, so the failing query is the only thing that can make
      // the open fail.
      pt::SetRegistryDword(c.key, L"Index", c.index);
      pt::FailCall("RegQueryValueExW", ERROR_GEN_FAILURE);
      break;
  }
  std::optional<pt::SerialDevice> device;
  // Several rows whose lookup fails still add a device, so that the test can show it was left
  // unopened.
  if (c.device != nullptr) device = pt::AddSerialDevice(c.device);
  // Every text of the bridge's ports shows whatever LogMode says.
  LogMode.store(0);
  // Taken after the set-up and before the open, so the later comparison counts only what the open
  // leaves: one handle on success, none on failure.
  const std::size_t handlesBefore = pt::OpenHandles();

  EXPECT_EQ(Open(c), c.result);
  EXPECT_EQ(Pane(), c.text);

  HANDLE& field = c.field == Field::Ff ? FfPort : PeerPort;
  HANDLE& other = c.field == Field::Ff ? PeerPort : FfPort;
  // Catches an open that stores its handle in the wrong global, which the check of the expected
  // one alone would not explain.
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  // The registry key is released whatever the lookup gave; only the port stays.
  EXPECT_EQ(pt::OpenHandles(), handlesBefore + (c.result == 1 ? 1 : 0));
  // Counts attempts, not successes: the row with the missing key expects 1 as well. Infrared and
  // IrDA have fixed port names and do not look in the registry.
  EXPECT_EQ(pt::CallCount("RegOpenKeyExW"), c.opener == Opener::Bridge ? 1 : 0);
  if (c.result == 0) {
    EXPECT_EQ(field, INVALID_HANDLE_VALUE);
    if (device) {
      EXPECT_FALSE(device->IsOpen());
    }
    return;
  }
  ASSERT_NE(field, INVALID_HANDLE_VALUE);
  // Each row that expects success names a device, so the optional holds one from here on.
  ASSERT_TRUE(device->IsOpen());
  if (!c.lineSetUp) {
    EXPECT_THAT(device->Calls(), ElementsAre("CreateFileW")) << "infrared and IrDA run as their drivers set them";
    return;
  }
  // GetCommState comes before SetCommState because the settings read from the driver are the base
  // of those written. 0x0C is PURGE_TXCLEAR (4) plus PURGE_RXCLEAR (8), which empties both queues.
  EXPECT_THAT(device->Calls(),
              ElementsAre("CreateFileW", "GetCommState", "SetCommState", "PurgeComm(0x0C)", "SetCommTimeouts"));
  // The fields the bridge sets; everything else as the driver reported it.
  DCB expected{};
  expected.DCBlength = sizeof(DCB);
  expected.BaudRate = 115200;
  expected.fBinary = 1;
  expected.fDtrControl = DTR_CONTROL_ENABLE;
  expected.fRtsControl = RTS_CONTROL_ENABLE;
  expected.fTXContinueOnXoff = 1;
  expected.ByteSize = 8;
  expected.Parity = NOPARITY;
  expected.StopBits = ONESTOPBIT;
  expected.XonLim = 2048;
  expected.XoffLim = 512;
  expected.XonChar = 0x11;
  expected.XoffChar = 0x13;
  const DCB dcb = device->LastDcb().value();
  // Comparing the whole structure also covers the fields not assigned above: they are zero in
  // expected, so a stray flag set by the bridge fails here.
  EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof(DCB)), 0);
  const COMMTIMEOUTS t = device->LastTimeouts().value();
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  // With the other two read values at 0, a read ends after about 1 ms with whatever has arrived.
  // Zeros for writing mean no time limit, so a write can block until the device takes the bytes.
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, OpenPortTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A port that the bridge already holds (or anyone else) fails to open again;
// the handle already recorded stays.
struct HeldCase {
  const char* name;
  Opener opener;
  LPCWSTR portName;
  LPCWSTR device;
  // The pane after both opens: the first one's success text, then the second one's failure text,
  // which still names the port because only the open failed.
  LPCWSTR texts;
  Field field;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const HeldCase kHeldCases[] = {
    {"ff", Opener::Bridge, L"FFUART", L"COM1:", L"COM1: opened\r\nOpen FF(COM1:) failed.\r\n", Field::Ff},
    {"bt", Opener::Bridge, L"BTUART", L"COM2:", L"COM2: opened\r\nOpen BT(COM2:) failed.\r\n", Field::Peer},
    {"ir", Opener::Ir, nullptr, L"COM5:", L"COM5: (IR)opened\r\nOpen IR(COM5:) failed.\r\n", Field::Peer},
    {"irda", Opener::Irda, nullptr, L"COM3:", L"IRDA(COM3:) opened\r\nOpen IRDA(COM3:) failed.\r\n", Field::Peer},
};

class HeldPortTest : public BridgePortsTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldPortTest, SecondOpenFailsAndKeepsTheFirstHandle) {
  const HeldCase& c = GetParam();
  // Both keys are filled in every row for simplicity of set-up; the infrared and IrDA opens do not
  // read them.
  pt::SetRegistryDword(kSerial, L"Index", 1);
  pt::SetRegistryDword(kSerial2, L"Index", 2);
  pt::SerialDevice device = pt::AddSerialDevice(c.device);
  // Wrapped so that exactly the same open can be run twice.
  const auto open = [&] {
    return ui_->Run([&] {
      if (c.opener == Opener::Ir) return OpenIrPort(window());
      if (c.opener == Opener::Irda) return OpenIrdaPort(window());
      return OpenBridgePort(window(), c.portName);
    });
  };
  HANDLE& field = c.field == Field::Ff ? FfPort : PeerPort;

  ASSERT_EQ(open(), 1);
  // A copy of the handle, not another reference: field follows the global, so comparing it with
  // itself would prove nothing.
  const HANDLE first = field;
  EXPECT_EQ(open(), 0);
  // Overwriting the global with INVALID_HANDLE_VALUE on failure would lose the only record of a
  // port that is still open.
  EXPECT_EQ(field, first);
  EXPECT_EQ(Pane(), c.texts);
  EXPECT_TRUE(device.IsOpen());
  // The refused attempt is not counted, so 1 means the first open is the one still in force.
  EXPECT_EQ(device.Opens(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ports, HeldPortTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A set-up call that fails changes nothing about the open: no text, result 1.
class SetUpFailureTest : public BridgePortsTest, public ::testing::WithParamInterface<const char*> {};

// The parameter is the name of the one set-up call that is made to fail; the open itself succeeds.
TEST_P(SetUpFailureTest, PortCountsAsOpenAndSetUp) {
  pt::SetRegistryDword(kSerial, L"Index", 1);
  pt::SerialDevice com1 = pt::AddSerialDevice(L"COM1:");
  pt::FailCall(GetParam(), ERROR_GEN_FAILURE);

  EXPECT_EQ(OpenFf(), 1);
  EXPECT_EQ(Pane(), L"COM1: opened\r\n");
  EXPECT_NE(FfPort, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(com1.IsOpen());
  // SetCommTimeouts is the last set-up call, so reaching it shows that no earlier failure cut the
  // sequence short. When it is itself the failing call, it still counts as 1.
  EXPECT_EQ(pt::CallCount("SetCommTimeouts"), 1) << "the set-up goes on after a failed call";
}

// The four calls that follow CreateFileW when a UART port opens. CreateFileW is left out because
// its failure is a failed open, with a text and result 0.
INSTANTIATE_TEST_SUITE_P(Calls, SetUpFailureTest,
                         ::testing::Values("GetCommState", "SetCommState", "PurgeComm", "SetCommTimeouts"));

}  // namespace
}  // namespace bridge_test
