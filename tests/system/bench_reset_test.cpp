// The "bench" radio interface on the test platform, under the radio control's own
// requests: only the resets pulse, on the line, with the polarity and for the
// width the settings give; through the port the update holds when it holds
// one; and a pulse that fails shows the request-failure text with its code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/radio_control.h"
#include "platform/comm.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/ui/test/test_ui.h"
#include "support/update_fixture.h"

namespace update_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Drives the radio control's reset requests against a scripted COM1: device, with the bench
// settings installed per case. The checks rest on three records: the escape calls made on the
// line, the text in the pane, and how often the port was opened or left open. com1 and window are
// inherited, and tests that loop over cases assign them anew in each round.
class BenchReset : public PaneLinkTest {
 protected:
  // Starts from a default Settings object on each call, so one case hands no reset choice on to
  // the next.
  static void UseBench(platform::ResetLine line, bool activeLow = false, DWORD widthMs = 40) {
    platform::Settings s;
    s.devices[L"RIL1:"] = "bench";
    s.moduleReset.line = line;
    s.moduleReset.activeLow = activeLow;
    s.moduleReset.widthMs = widthMs;
    platform::InstallSettings(std::move(s));
  }
  std::wstring Pane() const { return platform::test::PaneText(window); }
  // Matches a piece of a trace line, so a case can leave out whatever surrounds the part it cares
  // about.
  static bool Traced(const std::wstring& piece) {
    for (const auto& line : platform::test::TraceLines())
      if (line.find(piece) != std::wstring::npos) return true;
    return false;
  }
};

TEST_F(BenchReset, OnlyTheResetsPulseTheLineAsSet) {
  // The first function of a pair drives the line to its active level and the second lets it go, so
  // active low swaps them: DTR gives SETDTR, CLRDTR when active high and CLRDTR, SETDTR when
  // active low.
  const struct {
    platform::ResetLine line;
    bool activeLow;
    std::vector<DWORD> pulse;  // EscapeCommFunction functions of one pulse
  } cases[] = {
      {platform::ResetLine::Dtr, false, {SETDTR, CLRDTR}},
      {platform::ResetLine::Dtr, true, {CLRDTR, SETDTR}},
      {platform::ResetLine::Rts, false, {SETRTS, CLRRTS}},
      {platform::ResetLine::Rts, true, {CLRRTS, SETRTS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << static_cast<int>(c.line) << " active_low " << c.activeLow);
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
    window = CreatePaneWindow();
    UseBench(c.line, c.activeLow, 40);

    // These three run before the first reset because the two checks after them need a device with
    // no escape and no open on record. HangUpAll answers 1 where the other two answer 0.
    EXPECT_EQ(HangUpAll(window), 1);
    EXPECT_EQ(SuspendRadio(window), 0);
    EXPECT_EQ(ResumeRadio(window), 0);
    EXPECT_THAT(com1.Escapes(), ::testing::IsEmpty()) << "hang-up, suspend and resume touch no line";
    EXPECT_EQ(com1.Opens(), 0);

    const auto start = Clock::now();
    EXPECT_EQ(ResetModule(window), 0);
    // Only the lower bound is checked, so a busy machine that stretches the pulse cannot fail the
    // test.
    EXPECT_GE(Clock::now() - start, milliseconds(40)) << "the pulse holds for its width";
    EXPECT_EQ(com1.Escapes(), c.pulse);
    EXPECT_EQ(HardwareResetModule(nullptr), 0);
    // Escapes() keeps growing over the device's life, so after the second request the record is
    // the pair twice, for example SETDTR, CLRDTR, SETDTR, CLRDTR.
    std::vector<DWORD> twice = c.pulse;
    twice.insert(twice.end(), c.pulse.begin(), c.pulse.end());
    EXPECT_EQ(com1.Escapes(), twice);
    // Two pulses but one reset line: the second request was given no window.
    EXPECT_EQ(Pane(), L"RIL has been resumed\r\nGSM/GPRS has been reset\r\n");
    EXPECT_FALSE(com1.IsOpen()) << "a port opened for the pulse is closed after it";
    EXPECT_EQ(com1.Opens(), 2);
    DestroyWindow(window);
  }
}

// The update holds "COM1:" while it resets the module: the pulse goes through
// that port, which stays open.
TEST_F(BenchReset, PulseThroughThePortTheUpdateHolds) {
  UseBench(platform::ResetLine::Dtr);
  OpenQuietly();
  const std::vector<DWORD> atOpen = com1.Escapes();  // the link's own line set-up
  EXPECT_EQ(ResetModule(nullptr), 0);
  // Building on the snapshot keeps the test independent of which escapes the link makes while
  // opening.
  std::vector<DWORD> expected = atOpen;
  expected.insert(expected.end(), {SETDTR, CLRDTR});
  EXPECT_EQ(com1.Escapes(), expected);
  // Still one open: a second would mean the pulse opened a port of its own instead of using the
  // held one.
  EXPECT_EQ(com1.Opens(), 1);
  EXPECT_TRUE(com1.IsOpen());
  EXPECT_EQ(Pane(), L"");
}

TEST_F(BenchReset, FailedPulseShowsTheRequestFailureText) {
  // ERROR_GEN_FAILURE is 31, shown as 0x0000001F. Without a COM1: device the open itself fails
  // with ERROR_FILE_NOT_FOUND, shown as 0x00000002.
  const struct {
    const char* name;
    platform::ResetLine line;
    const char* fail;  // the call made to fail, or none
    bool noCom1;
    const wchar_t* pane;
    const wchar_t* trace;
  } cases[] = {
      {"line refused", platform::ResetLine::Dtr, "EscapeCommFunction", false,
       L"Failed to reset GSM/GPRS module, error code: 0x0000001F\r\n",
       L"module reset: COM1: cannot drive DTR (TIOCMBIS), error 0x0000001F"},
      {"no COM1:", platform::ResetLine::Rts, nullptr, true,
       L"Failed to reset GSM/GPRS module, error code: 0x00000002\r\n",
       L"module reset: cannot open COM1: for its RTS line"},
      {"command failed", platform::ResetLine::Command, "PulseResetLine", false,
       L"Failed to reset GSM/GPRS module, error code: 0x0000001F\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::Reset();
    // In the row without COM1:, com1 still refers to the previous round's device, so the checks
    // below do not read it.
    if (!c.noCom1) com1 = platform::test::AddSerialDevice(L"COM1:");
    window = CreatePaneWindow();
    UseBench(c.line);
    if (c.fail != nullptr) platform::test::FailCall(c.fail, ERROR_GEN_FAILURE);
    EXPECT_EQ(ResetModule(window), 1);
    EXPECT_EQ(Pane(), c.pane);
    // A null trace means the row makes no claim about tracing, not that nothing is traced.
    if (c.trace != nullptr) {
      EXPECT_TRUE(Traced(c.trace));
    }
    // In the refused-line row the port was opened before the failure, so this shows that the error
    // path closes it too.
    EXPECT_EQ(platform::test::OpenHandles(), 0u) << "no device handle left";
    DestroyWindow(window);
  }
}

// One request goes through each entry point with no reset in between, so both pulses land in one
// list in call order. The untouched COM1: shows that these two settings bypass the serial line.
TEST_F(BenchReset, GpioAndCommandPulsesAreTheBackends) {
  UseBench(platform::ResetLine::Gpio);
  EXPECT_EQ(ResetModule(nullptr), 0);
  UseBench(platform::ResetLine::Command);
  EXPECT_EQ(HardwareResetModule(nullptr), 0);
  EXPECT_EQ(platform::test::ResetLinePulses(), (std::vector<std::string>{"gpio", "command"}));
  EXPECT_THAT(com1.Escapes(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace update_test
