// The update's landmarks in the recording: built only while one runs.
#include "update/update_landmarks.h"

#include <atomic>
#include <string>

#include "platform/recording.h"
#include "platform/wide_utf8.h"
#include "update/boot_protocol.h"

namespace {

// The stage the last landmark began, so that the next one can end it.
std::atomic<UpdateStage> MarkedStage{UpdateStage::PowerCheck};

// `stage` is the stage now beginning, not the one that ends. A new handshake means the attempt
// before broke off, so `before` gives the wording; a move to any other stage means the previous
// one went through.
const char* EndOf(UpdateStage stage, AttemptEnd before) {
  if (stage == UpdateStage::Handshake) {
    switch (before) {
      case AttemptEnd::FirstLoader:
      case AttemptEnd::SecondLoader: return "failed";
      case AttemptEnd::NoBootRom: return "no 0xA0";
      case AttemptEnd::ResetFailed: return "reset failed";
      case AttemptEnd::None: return "ended";
    }
  }
  return "accepted";
}

}  // namespace

void MarkStage(UpdateStage stage, int attempt, AttemptEnd before) {
  // With recording off the stage isn't stored either, so `MarkedStage` follows only the stages
  // that were marked.
  if (!platform::recording::Enabled()) return;
  const UpdateStage previous = MarkedStage.exchange(stage);
  // `PowerCheck` doubles as "no stage open", so the first handshake closes nothing. Second loader
  // to handshake writes "failed", handshake to handshake after `NoBootRom` "no 0xA0", handshake to
  // first loader "0xA0 received".
  if (previous != UpdateStage::PowerCheck && stage != UpdateStage::PowerCheck)
    platform::recording::Landmark(std::string("stage ") + UpdateStageName(previous) + " end: " +
                                  (previous == UpdateStage::Handshake && stage != UpdateStage::Handshake
                                       ? "0xA0 received"
                                       : EndOf(stage, before)));
  std::string text = std::string("stage ") + UpdateStageName(stage) + " start";
  if (stage == UpdateStage::Handshake) text += ": handshake attempt " + std::to_string(attempt);
  platform::recording::Landmark(text, stage == UpdateStage::Firmware ? platform::recording::Traffic::Bulk
                                                                     : platform::recording::Traffic::Exchange);
}

void MarkBlock(int block, int blocks, unsigned long sent, unsigned long total) {
  if (!platform::recording::Enabled()) return;
  // The second test keeps the last block when the count is no multiple: of 633 blocks, at every
  // 23rd, 621 is marked and then 633.
  if (block % static_cast<int>(kMarksPerLine) != 0 && block != blocks) return;
  platform::recording::Landmark("firmware block " + std::to_string(block) + " of " + std::to_string(blocks) + ", " +
                                std::to_string(sent) + " of " + std::to_string(total) + " bytes");
}

void MarkVerdict(std::string_view verdict) {
  if (!platform::recording::Enabled()) return;
  platform::recording::Landmark("verdict: " + std::string(verdict), platform::recording::Traffic::Exchange);
}

void MarkOutcome(bool done, std::wstring_view text) {
  // Done before the recording check, so the next update starts with no open stage even when this
  // one ends unrecorded.
  const UpdateStage last = MarkedStage.exchange(UpdateStage::PowerCheck);
  if (!platform::recording::Enabled()) return;
  if (last != UpdateStage::PowerCheck)
    platform::recording::Landmark(std::string("stage ") + UpdateStageName(last) +
                                  " end: " + (done ? "accepted" : "failed"));
  // The first argument is true for a failure, hence the negation.
  platform::recording::UpdateEnded(!done, platform::ToUtf8(text));
}
