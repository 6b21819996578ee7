// The update's progress on the test platform's renderer: the stage names, a
// stage sequence reaching the renderer in order and cleared at the end, the
// firmware stage's byte counts, and that neither LogMode nor the progress
// touches the pane's own texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>

#include "common/pane.h"
#include "platform/progress.h"
#include "platform/ui/test/test_ui.h"
#include "support/update_fixture.h"
#include "support/wire_facts.h"
#include "update/firmware_download.h"
#include "update/update_progress.h"

namespace update_test {
namespace {

using ::testing::ElementsAre;

TEST(UpdateProgress, StageNames) {
  struct Case {
    UpdateStage stage;
    int attempt;
    AttemptEnd before;
    const wchar_t* text;
  };
  const Case cases[] = {
      {UpdateStage::PowerCheck, 0, AttemptEnd::None, L"Power and radio"},
      {UpdateStage::Handshake, 1, AttemptEnd::None, L"Handshake attempt 1"},
      {UpdateStage::Handshake, 12, AttemptEnd::None, L"Handshake attempt 12"},
      {UpdateStage::Handshake, 3, AttemptEnd::FirstLoader, L"Stage 1 failed, handshake attempt 3"},
      {UpdateStage::Handshake, 2, AttemptEnd::SecondLoader, L"Stage 2 failed, handshake attempt 2"},
      {UpdateStage::Handshake, 2, AttemptEnd::NoBootRom, L"No 0xA0, handshake attempt 2"},
      {UpdateStage::FirstLoader, 0, AttemptEnd::None, L"First loader"},
      {UpdateStage::SecondLoader, 0, AttemptEnd::None, L"Second loader"},
      {UpdateStage::Firmware, 0, AttemptEnd::None, L"Firmware"},
  };
  for (const Case& c : cases) {
    WCHAR text[64];
    UpdateStageText(c.stage, c.attempt, c.before, text);
    EXPECT_STREQ(text, c.text);
  }
}

// A test may silence the pane: LogMode goes back to its start value.
class UpdateProgressTest : public PaneLinkTest {
 protected:
  void TearDown() override {
    LogMode = 3;
    PaneLinkTest::TearDown();
  }
};

// As the sequence goes: a failed first loader, a second attempt, both loaders,
// the firmware's bytes, the end. LogMode 0 silences the pane, not this.
TEST_F(UpdateProgressTest, StagesReachTheRendererInOrderAndTheEndClears) {
  LogMode = 0;
  ShowUpdateStage(window, UpdateStage::PowerCheck);
  ShowUpdateStage(window, UpdateStage::Handshake, 1);
  ShowUpdateStage(window, UpdateStage::FirstLoader);
  ShowUpdateStage(window, UpdateStage::Handshake, 2);
  ShowUpdateStage(window, UpdateStage::FirstLoader);
  ShowUpdateStage(window, UpdateStage::SecondLoader);
  ShowUpdateStage(window, UpdateStage::Firmware);
  for (DWORD sent = wire::kBlockSize; sent <= 10 * wire::kBlockSize; sent += wire::kBlockSize)
    ShowUpdateBytes(window, sent, kFirmwareLength);

  auto latest = platform::test::LatestProgress();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->active);
  EXPECT_EQ(latest->window, window);
  EXPECT_EQ(latest->stage, L"Firmware");
  EXPECT_TRUE(latest->hasBytes);
  EXPECT_EQ(latest->done, 40000u);
  EXPECT_EQ(latest->total, kFirmwareLength);
  EXPECT_EQ(latest->percent, 1);
  EXPECT_EQ(latest->text.rfind(L"Firmware  1%", 0), 0u) << latest->text;

  EndUpdateProgress(window);
  latest = platform::test::LatestProgress();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->active);
  EXPECT_THAT(platform::test::ProgressStages(),
              ElementsAre(L"Power and radio", L"Handshake attempt 1", L"First loader", L"Handshake attempt 2",
                          L"First loader", L"Second loader", L"Firmware", L""));
  EXPECT_EQ(platform::test::PaneText(window), L"");
}

// A new stage drops the byte counts of the one before; no window, or one that
// has gone, is ignored.
TEST_F(UpdateProgressTest, ANewStageStartsWithoutBytesAndNoWindowIsIgnored) {
  ShowUpdateStage(window, UpdateStage::Firmware);
  ShowUpdateBytes(window, 4000, kFirmwareLength);
  ShowUpdateStage(window, UpdateStage::Handshake, 3);
  auto latest = platform::test::LatestProgress();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->hasBytes);
  EXPECT_EQ(latest->text, L"Handshake attempt 3");

  const auto before = platform::test::ProgressStages();
  ShowUpdateStage(nullptr, UpdateStage::Firmware);
  ShowUpdateBytes(nullptr, 4000, kFirmwareLength);
  EndUpdateProgress(nullptr);
  const HWND gone = CreatePaneWindow();
  DestroyWindow(gone);
  ShowUpdateStage(gone, UpdateStage::Firmware);
  EndUpdateProgress(gone);
  EXPECT_EQ(platform::test::ProgressStages(), before);
}

// The firmware stage counts every block, up to the whole image, beside its 633
// marks; with LogMode 0 the marks go and the count stays.
TEST_F(UpdateProgressTest, FirmwareStageCountsEveryBlock) {
  LogMode = 0;
  OpenQuietly();
  std::vector<Answer> script = {{1, {0xA5}}, {5, {0xA5, 0xA5, 0xA5}}};
  for (std::size_t k = 1; k <= wire::kFullBlocks; ++k) script.push_back({wire::AfterBlocks(k), {0xAA}});
  script.push_back({8 + kFirmwareLength + 2, {}, true});  // the verdict: a break, no byte
  Responder module(com1, script);
  ShowUpdateStage(window, UpdateStage::Firmware);
  EXPECT_EQ(DownloadFirmware(window), 0);

  const auto latest = platform::test::LatestProgress();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->stage, L"Firmware");
  EXPECT_EQ(latest->done, kFirmwareLength);
  EXPECT_EQ(latest->total, kFirmwareLength);
  EXPECT_EQ(latest->percent, 100);
  EXPECT_EQ(latest->remaining, std::chrono::seconds(0));
  EXPECT_EQ(platform::test::PaneText(window), L"");
}

// A wait of the firmware stage that passes 2 s says what it waits for, and
// for how long, every second until it ends; the figures come back after it.
// Short waits say nothing. For the slow answers the clock runs 10 times fast:
// one comes 600 ms (6 s) late.
TEST_F(UpdateProgressTest, LongWaitsOfTheFirmwareStageSayWhatTheyWaitFor) {
  struct Case {
    const char* name;
    std::size_t slowAfter;   // the answer after this many bytes written comes late; 0: none
    const wchar_t* waiting;  // the text of its wait at 2 s; null: none
  };
  constexpr std::size_t kVerdictAfter = 8 + kFirmwareLength + 2;
  const Case cases[] = {
      {"no slow answer", 0, nullptr},
      {"speed command", 1, L"Firmware: waiting for the module 0:02"},
      {"file size field, second 0xA5", 5, L"Firmware: waiting for the module (erasing?) 0:02"},
      {"block 300", wire::AfterBlocks(300), L"Firmware 47 %: waiting for the module 0:02"},
      {"verdict", kVerdictAfter, L"Firmware 100 %: waiting for the verdict 0:02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case, at the real pace: no wait of a module that answers at once passes 2 s.
    if (c.slowAfter != 0) platform::test::SetClockScale(10);
    const std::size_t seen = platform::test::ProgressTexts().size();
    OpenQuietly();
    const milliseconds late(600);
    std::vector<Answer> script = {{1, {0xA5}, false, c.slowAfter == 1 ? late : milliseconds(0)},
                                  {5, {0xA5}},
                                  {5, {0xA5}, false, c.slowAfter == 5 ? late : milliseconds(0)},
                                  {5, {0xA5}}};
    for (std::size_t k = 1; k <= wire::kFullBlocks; ++k)
      script.push_back(
          {wire::AfterBlocks(k), {0xAA}, false, c.slowAfter == wire::AfterBlocks(k) ? late : milliseconds(0)});
    // The verdict: a break, so that the stage ends without the completion.
    script.push_back({kVerdictAfter, {}, true, c.slowAfter == kVerdictAfter ? late : milliseconds(0)});
    Responder module(com1, script);
    ShowUpdateStage(window, UpdateStage::Firmware);
    EXPECT_EQ(DownloadFirmware(window), 0);

    const auto all = platform::test::ProgressTexts();
    const std::vector<std::wstring> texts(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    std::vector<std::wstring> waits;
    if (c.waiting == nullptr) {
      for (const auto& t : texts)
        if (t.find(L"waiting for") != std::wstring::npos) waits.push_back(t);
      EXPECT_THAT(waits, ::testing::IsEmpty());
    } else {
      // The wait's own texts (on a loaded machine another wait may pass 2 s of the fast clock too).
      const std::wstring prefix(c.waiting, std::wcslen(c.waiting) - 4);
      for (const auto& t : texts)
        if (t.rfind(prefix, 0) == 0) waits.push_back(t);
      ASSERT_GE(waits.size(), 2u) << ::testing::PrintToString(texts);
      EXPECT_EQ(waits.front(), c.waiting);
      // The seconds move on; the wait ends with the answer, not on the line.
      EXPECT_NE(waits.back(), waits.front());
      EXPECT_EQ(texts.back().find(L"waiting"), std::wstring::npos) << ::testing::PrintToString(texts.back());
    }
    CloseModuleLink();
    com1.ClearWritten();
  }
}

// The end of an update is a final state that stays (no figures with it) until
// the next stage starts: done, or failed with the cause a stage noted.
TEST_F(UpdateProgressTest, FinalStateSaysHowTheUpdateEnded) {
  struct Case {
    bool done;
    const wchar_t* cause;
    const wchar_t* text;
  };
  const Case cases[] = {
      {true, L"", L"Update done"},
      {false, L"the module refused the firmware", L"Update failed: the module refused the firmware"},
      {false, L"COM1: went away", L"Update failed: COM1: went away"},
  };
  for (const Case& c : cases) {
    ShowUpdateStage(window, UpdateStage::Firmware);
    ShowUpdateBytes(window, kFirmwareLength, kFirmwareLength);
    NoteUpdateFailure(UpdateOutcome::Refused, L"%s", c.cause);
    FinishUpdateProgress(window, c.done);
    const auto latest = platform::test::LatestProgress();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->active);
    EXPECT_TRUE(latest->final);
    EXPECT_FALSE(latest->hasBytes);
    EXPECT_EQ(latest->text, c.text);
  }
  ShowUpdateStage(window, UpdateStage::PowerCheck);
  EXPECT_FALSE(platform::test::LatestProgress()->final);
  EXPECT_EQ(platform::test::LatestProgress()->text, L"Power and radio");
}

}  // namespace
}  // namespace update_test
