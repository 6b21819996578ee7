// The update's events. Block events are spaced by the platform clock to at
// most four a second; the rate and time left come from the same estimator the
// progress display uses.
//
// Once an update's end event is written, that update's progress events
// (attempt, stage, block, wait) are held back: a worker on its way out after
// an interrupted update must not write a block after the failed event. The
// next update's power check (its first stage) lets them through again.
#include "update/update_events.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/events.h"
#include "platform/progress_estimator.h"
#include "platform/threads.h"

namespace update_events {
namespace {

using platform::events::Line;

constexpr std::chrono::milliseconds kBlockSpacing{250};

double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// The block spacing and the estimator, under their own lock: only the
// update's worker reports blocks, but a test may run updates one after another.
struct BlockPace {
  std::mutex mutex;
  platform::ProgressEstimator estimator;                 // guarded by mutex
  std::optional<platform::Clock::time_point> lastBlock;  // guarded by mutex
};
BlockPace& ThePace() {
  static BlockPace pace;
  return pace;
}

std::atomic<bool> UpdateEnded{false};

// Whether an update's progress event may go on the stream.
bool Progressing() { return platform::events::Enabled() && !UpdateEnded.load(); }

}  // namespace

void Power(bool ac) {
  if (!platform::events::Enabled()) return;
  UpdateEnded = false;
  platform::events::Emit(Line("power").Flag("ac", ac));
}

void Attempt(int number, std::string_view previous) {
  if (!Progressing()) return;
  platform::events::Emit(Line("attempt").Number("number", number).Text("previous", previous));
}

void Stage(std::string_view name) {
  if (!platform::events::Enabled()) return;
  if (name == "power-check") UpdateEnded = false;  // every update's first stage
  if (UpdateEnded.load()) return;
  platform::events::Emit(Line("stage").Text("name", name));
  BlockPace& p = ThePace();
  std::lock_guard lock(p.mutex);
  p.estimator.Reset();
  p.lastBlock.reset();
}

void Block(int n, int of, std::uint32_t bytes, std::uint32_t total) {
  if (!Progressing()) return;
  BlockPace& p = ThePace();
  Line line("block");
  {
    std::lock_guard lock(p.mutex);
    const auto now = platform::Clock::now();
    p.estimator.Add(std::chrono::duration_cast<platform::ProgressEstimator::Duration>(now.time_since_epoch()), bytes,
                    total);
    if (n < of && p.lastBlock && now - *p.lastBlock < kBlockSpacing) return;
    p.lastBlock = now;
    line.Number("n", n).Number("of", of).Count("bytes", bytes);
    if (const auto rate = p.estimator.BytesPerSecond())
      line.Real("rate", *rate);
    else
      line.Null("rate");
    if (const auto left = p.estimator.Remaining())
      line.Real("left_s", Seconds(*left));
    else
      line.Null("left_s");
  }
  platform::events::Emit(line);
}

void Module(std::string_view identity, std::string_view revision, std::string_view source) {
  if (!platform::events::Enabled()) return;
  platform::events::Emit(Line("module").Text("identity", identity).Text("revision", revision).Text("source", source));
}

void Wait(std::string_view what, std::chrono::milliseconds waited) {
  if (!Progressing()) return;
  platform::events::Emit(Line("wait").Text("for", what).Real("seconds", Seconds(waited)));
}

void End(UpdateOutcome outcome, std::wstring_view text, std::string_view stage, int block,
         std::chrono::milliseconds duration) {
  if (!platform::events::Enabled()) return;
  Line line(outcome == UpdateOutcome::Done ? "done" : "failed");
  line.Text("cause", CauseName(outcome)).Number("status", ExitStatusOf(outcome)).WideText("text", text);
  if (stage.empty())
    line.Null("stage");
  else
    line.Text("stage", stage);
  if (block > 0)
    line.Number("block", block);
  else
    line.Null("block");
  line.Real("duration_s", Seconds(duration)).Count("dropped", platform::events::Dropped());
  platform::events::Emit(line);
  UpdateEnded = true;
}

}  // namespace update_events
