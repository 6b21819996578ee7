// The update's journal, kept as the firmware stage goes.
//
// The entry is written before the first firmware block, replaced before every
// block goes out and at the end, each time fsync'd: the block a cut update
// names is the one the module was taking (or the last one, once all went). A
// block takes a third of a second on the module's line, a replace a few
// milliseconds. A journal that cannot be written costs the update nothing:
// the trace says why (once) and the update goes on.
#include "update/update_journal.h"

#include <mutex>

#include "common/trace.h"
#include "platform/images.h"
#include "platform/run.h"
#include "platform/update_history.h"
#include "platform/wide_utf8.h"

namespace {

namespace history = platform::history;

// The journal's entry of the running update. Written by the worker; the end
// may come from the user-interface thread (an interrupted update).
struct Journal {
  std::mutex mutex;
  bool open = false;  // the firmware stage has begun and the update has not ended
  history::JournalEntry entry;
  std::string identity, revision, revisionAfter;
  bool failureTold = false;
};

Journal& TheJournal() {
  static Journal journal;
  return journal;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

void Write(Journal& j) {
  j.entry.updatedMs = history::NowMs();
  std::string why;
  if (history::WriteJournal(j.entry, &why)) {
    j.failureTold = false;
  } else if (!j.failureTold) {
    j.failureTold = true;
    Trace(L"The update's journal cannot be written: %s\r\n", platform::FromUtf8(why).c_str());
  }
}

}  // namespace

std::string ImageSetVersionForJournal() {
  const std::string version = platform::ImageSetInUse().version;
  return version.empty() ? "unknown" : version;
}

void JournalModule(std::string identity, std::string revision) {
  Journal& j = TheJournal();
  std::lock_guard lock(j.mutex);
  j.identity = std::move(identity);
  j.revision = std::move(revision);
}

void JournalRevisionAfter(std::string revision) {
  Journal& j = TheJournal();
  std::lock_guard lock(j.mutex);
  j.revisionAfter = std::move(revision);
}

void JournalFirmwareStart() {
  Journal& j = TheJournal();
  std::lock_guard lock(j.mutex);
  j.open = true;
  j.revisionAfter.clear();
  j.entry = {};
  j.entry.instance = platform::CurrentRunOptions().instance;
  j.entry.identity = OrUnknown(j.identity);
  j.entry.revision = OrUnknown(j.revision);
  j.entry.setVersion = ImageSetVersionForJournal();
  j.entry.stage = "firmware";
  j.entry.state = "running";
  j.entry.startedMs = history::NowMs();
  Write(j);
}

void JournalBlock(int block) {
  Journal& j = TheJournal();
  std::lock_guard lock(j.mutex);
  if (!j.open) return;
  j.entry.block = block;
  Write(j);
}

void JournalEnd(UpdateOutcome outcome, std::wstring_view text, std::string_view stage, int block,
                std::chrono::milliseconds duration) {
  Journal& j = TheJournal();
  std::lock_guard lock(j.mutex);
  if (!j.open) return;
  j.open = false;
  if (block > 0) j.entry.block = block;
  if (!stage.empty()) j.entry.stage = std::string(stage);
  j.entry.state = std::string(CauseName(outcome));
  j.entry.cause = outcome == UpdateOutcome::Done ? std::string() : platform::ToUtf8(std::wstring(text));

  history::HistoryEntry h;
  h.timeMs = j.entry.startedMs;
  h.instance = j.entry.instance;
  h.identity = j.entry.identity;
  h.fromRevision = j.entry.revision;
  h.toRevision = j.revisionAfter.empty() ? j.entry.setVersion : j.revisionAfter;
  h.outcome = j.entry.state;
  h.cause = j.entry.cause;
  h.durationMs = duration.count();
  h.stage = j.entry.stage;
  h.block = j.entry.block;
  // The journal first: it names the device the history entry takes. A cut
  // between the two loses this entry, never records a done update as cut.
  Write(j);
  const auto written = history::ReadJournal(j.entry.instance);
  h.device = written ? written->device : std::string();
  std::string why;
  if (!history::AppendHistory(h, &why))
    Trace(L"The update's history cannot be written: %s\r\n", platform::FromUtf8(why).c_str());
}
