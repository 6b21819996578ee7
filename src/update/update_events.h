// The update's events on the event stream (platform/events.h carries the
// lines; docs/events.schema.json has every field): the AC check, each
// handshake attempt, each step, the firmware's blocks, the long waits and the
// end with its outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "update/update_outcome.h"

namespace update_events {

// The AC check of an update start.
void Power(bool ac);
// The module's identity and revision as the update read them before it began
// ("unknown" where it could not), and how ("at": asked of the module).
void Module(std::string_view identity, std::string_view revision, std::string_view source);
// A handshake attempt begins; `previous` says how the one before ended
// ("none", "no-boot-rom", "first-loader", "second-loader", "reset-failed").
void Attempt(int number, std::string_view previous);
// A step begins ("power-check", "handshake", "first-loader", "second-loader", "firmware").
void Stage(std::string_view name);
// Firmware block `n` of `of` is through, `bytes` of `total` sent. At most four
// a second reach the stream (the rate and the time left estimated from them),
// and always the last block.
void Block(int n, int of, std::uint32_t bytes, std::uint32_t total);
// The program has waited `waited` for `what` ("AC power", "the boot ROM");
// the caller reports it once a second after the first two.
void Wait(std::string_view what, std::chrono::milliseconds waited);
// The update ended: "done" or "failed" with its cause, the final line's text,
// the step it was in, the last block through (0: none) and how long it took.
// That update's attempt, stage, block and wait events after it are dropped;
// the next update's power check starts them again.
void End(UpdateOutcome outcome, std::wstring_view text, std::string_view stage, int block,
         std::chrono::milliseconds duration);

}  // namespace update_events
