// The update's landmarks in the serial lines' recording (platform/recording.h):
// where the exchange with the module is, so that a recording read in a packet
// analyser or replayed shows each attempt, each stage's start and end, every
// 23rd firmware block, the verdict, and the outcome (the reset requests are the radio control's).
#pragma once

#include <string_view>

#include "update/update_progress.h"

// A stage begins; the one before it ends (accepted, or failed when a new
// handshake attempt follows a loader).
void MarkStage(UpdateStage stage, int attempt, AttemptEnd before);
// Firmware block `block` of `blocks` is through: every 23rd and the last.
void MarkBlock(int block, int blocks, unsigned long sent, unsigned long total);
// The module's verdict on the firmware: "accepted", "refused", "no answer", "line event".
void MarkVerdict(std::string_view verdict);
// The update's end, with its final line.
void MarkOutcome(bool done, std::wstring_view text);
