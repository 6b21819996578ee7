// The loader and firmware stages on the test platform's scripted "COM1:": the
// bytes each stage puts on the line, which answers decide, and where silence
// ends a stage. The module's answers are either queued ahead (the link reads
// them in order whatever the timing) or given by a Responder as the stage writes.
// Where a stage must sit out a link limit the platform clock runs fast, so that
// the limit passes in a fraction of its time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/pane.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/ui/test/test_ui.h"
#include "support/update_fixture.h"
#include "support/wire_facts.h"
#include "update/firmware_download.h"
#include "update/loader_upload.h"

namespace update_test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using Clock = platform::Clock;  // the clock the link's limits count on
// Fast enough that a link limit of seconds passes in tens of milliseconds, slow
// enough that answers given as the stage writes still come well within it.
constexpr double kFastClock = 50;

Bytes ImageFile(const char* name) {
  std::ifstream in(std::string(DUPLINK_IMAGE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long Count(const std::vector<std::wstring>& lines, const std::wstring& line) {
  return std::count(lines.begin(), lines.end(), line);
}

TEST(UpdateChecksums, LoaderXorAndFirmwareEvenOddSums) {
  struct Case {
    Bytes bytes;
    BYTE xorAll, even, odd;
  };
  const Case cases[] = {
      {{}, 0x00, 0x00, 0x00},
      {{0x11, 0x22, 0x33, 0x44}, 0x44, 0x22, 0x66},
      {{0xFF}, 0xFF, 0xFF, 0x00},
      {{0x01, 0x02, 0x04}, 0x07, 0x05, 0x02},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoaderChecksum(c.bytes.data(), c.bytes.size()), c.xorAll);
    BYTE even = 0, odd = 0;
    FoldFirmwareSums(c.bytes.data(), c.bytes.size(), even, odd);
    EXPECT_EQ(even, c.even);
    EXPECT_EQ(odd, c.odd);
  }
  // Folding block by block, each block counted from its own start, equals one
  // pass over the whole image: every block but the last has an even length.
  const Bytes fw = ImageFile("firmware.bin");
  BYTE even = 0, odd = 0, evenWhole = 0, oddWhole = 0;
  for (std::size_t at = 0; at < fw.size(); at += kFirmwareBlockSize)
    FoldFirmwareSums(fw.data() + at, std::min<std::size_t>(kFirmwareBlockSize, fw.size() - at), even, odd);
  FoldFirmwareSums(fw.data(), fw.size(), evenWhole, oddWhole);
  EXPECT_EQ(even, evenWhole);
  EXPECT_EQ(odd, oddWhole);
}

using LoaderStages = LinkTest;

TEST_F(LoaderStages, Stage1SendsOneFrameAndTheA5Decides) {
  const Bytes loader = ImageFile("boot1.bin");
  ASSERT_EQ(loader.size(), 184u);
  const Bytes frame = Concat({{0xB8}, loader, {LoaderChecksum(loader.data(), loader.size())}});
  EXPECT_EQ(frame.back(), 0x00);  // the build's stand-in loader XORs to zero

  struct Case {
    const char* name;
    std::function<void(platform::test::SerialDevice&)> answer;
    bool result;
  };
  const Case cases[] = {
      {"noise, then 0xA5",
       [](auto& d) {
         d.Arrive({0x13, 0xAA, 0xA5});
       },
       true},
      {"a break and no byte", [](auto& d) { d.Break(); }, false},
      {"wrong answer, then silence", [](auto& d) { d.Arrive({0x5A}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::SetClockScale(kFastClock);
    OpenQuietly();
    com1.ClearWritten();
    c.answer(com1);
    EXPECT_EQ(UploadLoader1(), c.result);
    EXPECT_EQ(com1.Written(), frame);
    EXPECT_EQ(platform::test::CallCount("WriteFile"), 1) << "one write for the whole frame";
    EXPECT_EQ(Traces().front(), L"Bootload1_v2.bin open succeed!!!!\r\n");
    CloseModuleLink();
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
    CurrentModuleLink().port.reset();
  }
}

TEST_F(LoaderStages, Stage2StreamAndItsWaits) {
  const Bytes loader = ImageFile("boot2.bin");
  ASSERT_EQ(loader.size(), 7414u);
  const BYTE checksum = LoaderChecksum(loader.data(), loader.size());
  OpenQuietly();
  // The first block's wait drops a stray byte and an 0xA5 before its 0xAA; the
  // final wait then needs an 0xA5 of its own.
  Bytes answers = {0x00, 0xA5};
  for (int i = 0; i < 7; ++i) answers.push_back(0xAA);
  answers.push_back(0xA5);
  com1.Arrive(answers, milliseconds(30));

  EXPECT_TRUE(UploadLoader2());
  EXPECT_EQ(com1.Written(), Concat({{0x1C, 0xF6}, loader, {checksum}}));

  const auto lines = Traces();
  EXPECT_EQ(Count(lines, L"Waiting for char -> AA h\r\n"), 7);
  EXPECT_EQ(Count(lines, L"Waiting for char -> A5 h\r\n"), 1);
  // No wait follows the 414-byte block: the last-section trace comes right before the checksum.
  const auto last = std::find(lines.begin(), lines.end(), L" The last section sent : 414 chars!!\r\n");
  ASSERT_NE(last, lines.end());
  wchar_t sent[64];
  std::swprintf(sent, 64, L" 1 char : %X h sent \r\n", static_cast<unsigned>(checksum));
  EXPECT_EQ(*(last + 1), sent);
  wchar_t summary[64];
  std::swprintf(summary, 64, L"Bootload2 : 1C  F6  0 checkByte : %X\r\n", static_cast<unsigned>(checksum));
  EXPECT_THAT(lines, Contains(std::wstring(summary)));
  EXPECT_EQ(lines[0], L"get resource IDR_BOOT2 succeed!!!!\r\n");
  EXPECT_EQ(lines[2], L"Bootload2_v3.bin open succeed!!!! \r\n");
  EXPECT_EQ(lines[3], L" 1 char : 1C h sent \r\n");
  EXPECT_EQ(lines[4], L" 1 char : F6 h sent \r\n");
}

TEST_F(LoaderStages, Stage2GoesOnAfterALineEventInABlockWait) {
  OpenQuietly();
  com1.Break(milliseconds(10));
  Bytes rest(6, 0xAA);
  rest.push_back(0xA5);
  com1.Arrive(rest, milliseconds(200));
  EXPECT_TRUE(UploadLoader2());
  EXPECT_EQ(com1.Written().size(), 7414u + 3u);
}

TEST_F(LoaderStages, Stage2SilenceFailsTheStageWithoutSendingTheRest) {
  platform::test::SetClockScale(kFastClock);
  OpenQuietly();
  com1.Arrive({0xAA, 0xAA});  // blocks 1 and 2 answered, block 3 not
  const auto start = Clock::now();
  EXPECT_FALSE(UploadLoader2());
  EXPECT_GE(Clock::now() - start, link_limits::kLoaderAnswer.limit);
  EXPECT_EQ(com1.Written().size(), 2u + 3000u);
}

TEST_F(LoaderStages, MissingImagesFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<bool()> stage;
    const wchar_t* trace;
  };
  const Case cases[] = {
      {"stage 1", [] { return UploadLoader1(); }, L"BootLoad_v2_BIN : Read File Error!!!"},
      {"stage 2", [] { return UploadLoader2(); }, L"Bootload2_v3.bin : Read File Error!!!\r\n"},
      {"firmware", [] { return DownloadFirmware(nullptr) != 0; }, L"Download.bin : Read File Error!!!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenQuietly();
    com1.Arrive({0xA5, 0xA5, 0xA5, 0xA5});
    platform::test::FailCall("FindResourceW", ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_FALSE(c.stage());
    EXPECT_THAT(com1.Written(), IsEmpty());
    EXPECT_THAT(Traces(), Contains(std::wstring(c.trace)));
    CloseModuleLink();
  }
  EXPECT_THAT(platform::test::ResetRequests(), IsEmpty());
}

using FirmwareStage = LinkTest;

constexpr std::size_t kFirmwareStreamLength = wire::kFirmwareStart + kFirmwareLength + 2;

// The loader's answers to the firmware stage, up to its verdict.
std::vector<Answer> FirmwareAnswers() {
  std::vector<Answer> script = {{1, {0xA5}}, {5, {0xA5, 0xA5, 0xA5}}};
  for (std::size_t k = 1; k <= wire::kFullBlocks; ++k) script.push_back({wire::AfterBlocks(k), {0xAA}});
  return script;
}

TEST_F(FirmwareStage, PutsTheWholeStreamOnTheLine) {
  const Bytes fw = ImageFile("firmware.bin");
  BYTE even = 0, odd = 0;
  FoldFirmwareSums(fw.data(), fw.size(), even, odd);
  KeepForeground = 1;
  OpenQuietly();
  std::vector<Answer> script = FirmwareAnswers();
  script.push_back({kFirmwareStreamLength, {}, true});  // the verdict: a break, no byte
  Responder module(com1, script);
  EXPECT_EQ(DownloadFirmware(nullptr), 0);
  EXPECT_EQ(com1.Written(), Concat({{0x50, 0x54, 0x3F, 0xA0, 0x00, 0x26, 0x93, 0xF0}, fw, {even, odd}}));

  const auto lines = Traces();
  EXPECT_EQ(Count(lines, L"Waiting for char -> AA h\r\n"), wire::kFullBlocks);
  EXPECT_EQ(Count(lines, L"Write 4000 bytes!, Totally write 4000 bytes\r\n"), 1);
  EXPECT_EQ(Count(lines, L"Write 240 bytes!, Totally write 2528240 bytes\r\n"), 1);
  EXPECT_EQ(Count(lines, L" The last section sent; 240 chars!!\r\n"), 1);
  EXPECT_EQ(Count(lines, L"File upload complete!! file size 2528240 , 2693F0 h , Size char 26  93  F0\r\n"), 1);
  EXPECT_EQ(lines.back(), L"Update firmware FAIL!!!");
  EXPECT_THAT(platform::test::ResetRequests(), IsEmpty());
  EXPECT_EQ(KeepForeground.load(), 1);
}

TEST_F(FirmwareStage, SilenceAfterABlockFailsAtOnce) {
  platform::test::SetClockScale(kFastClock);
  OpenQuietly();
  std::vector<Answer> script = FirmwareAnswers();
  script.resize(2);  // no 0xAA for the first block
  Responder module(com1, script);
  EXPECT_EQ(DownloadFirmware(nullptr), 0);
  EXPECT_EQ(com1.Written().size(), wire::AfterBlocks(1));
  EXPECT_THAT(Traces(), Contains(std::wstring(L"Firmware: no 0xAA after block 1 (4000 bytes sent)\r\n")));
  EXPECT_EQ(Traces().back(), L"Update firmware FAIL!!!");
  EXPECT_THAT(platform::test::ResetRequests(), IsEmpty());
}

// The file size field is answered three times, once per part of the flash
// the loader prepares: nothing more goes out before the third 0xA5, and two
// are not enough.
TEST_F(FirmwareStage, FileSizeFieldWaitsForItsThreeAnswers) {
  platform::test::SetClockScale(kFastClock);
  OpenQuietly();
  Responder module(com1, {{1, {0xA5}}, {5, {0xA5, 0xA5}}});
  EXPECT_EQ(DownloadFirmware(nullptr), 0);
  EXPECT_EQ(com1.Written(), (Bytes{0x50, 0x54, 0x3F, 0xA0, 0x00}));
  EXPECT_EQ(Traces().back(), L"Update firmware FAIL!!!");
}

std::wstring Marks() {
  std::wstring marks;
  for (int line = 0; line < 27; ++line) marks += std::wstring(23, L'#') + L"\r\n";
  return marks + std::wstring(12, L'#');
}

// On the verdict: pane text, KeepForeground cleared, the notice (no owner), the
// module's hardware reset, the device reset; LogMode only decides the pane.
TEST_F(FirmwareStage, CompletionInOrder) {
  for (int logMode : {3, 0}) {
    SCOPED_TRACE(logMode);
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
    platform::test::UseRil();
    KeepForeground = 1;
    LogMode = logMode;
    const HWND window = CreatePaneWindow();
    ASSERT_NE(window, nullptr);
    struct AtBox {
      std::int32_t keepForeground;
      std::size_t rilRequests, resetRequests;
      std::wstring pane;
    };
    std::optional<AtBox> atBox;
    platform::test::SetBoxRule([&](const platform::test::BoxRecord&) -> std::optional<int> {
      atBox = AtBox{KeepForeground.load(), platform::test::RilRequests().size(), platform::test::ResetRequests().size(),
                    platform::test::PaneText(window)};
      return IDOK;
    });

    OpenQuietly();
    std::vector<Answer> script = FirmwareAnswers();
    script.push_back({kFirmwareStreamLength, {0xA5}});
    Responder module(com1, script);
    EXPECT_EQ(DownloadFirmware(window), 1);

    const std::wstring pane = logMode != 0 ? Marks() + L"\r\nFirmware Updated....Done\r\n" : L"";
    EXPECT_EQ(platform::test::PaneText(window), pane);
    const auto boxes = platform::test::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, L"Reboot device/Reset module !");
    EXPECT_EQ(boxes[0].caption, L"Successful");
    EXPECT_EQ(boxes[0].type, MB_OK);
    ASSERT_TRUE(atBox.has_value());
    EXPECT_EQ(atBox->keepForeground, 0);
    EXPECT_EQ(atBox->rilRequests, 0u);
    EXPECT_EQ(atBox->resetRequests, 0u);
    EXPECT_EQ(atBox->pane, pane);
    const auto ril = platform::test::RilRequests();
    ASSERT_EQ(ril.size(), 1u);
    EXPECT_EQ(ril[0].code, IOCTL_RIL_HARDWARE_RESET);
    EXPECT_EQ(platform::test::ResetRequests(), (std::vector<std::string>{"power-reset"}));
    EXPECT_EQ(Traces().back(), L"Firmware Updated....Done");
    CloseModuleLink();
    DestroyWindow(window);
  }
  LogMode = 3;
  KeepForeground = 1;
}

}  // namespace
}  // namespace update_test
