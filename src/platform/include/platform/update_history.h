// Interface: what outlives a run of an update: its journal and the history.
//   StateDirectory          where they are kept (created on first use)
//   WriteJournal            the instance's journal entry, fsync'd, atomically replaced
//   ReadJournal             the instance's journal entry, if one can be read
//   AppendHistory           one entry at the end of the history, bounded in size
//   ReadHistory             every whole entry, oldest first
//   HistoryJsonLine         one entry as a line of JSON
//   HistoryTable            entries as a table for people
//   TakeInterruptedUpdate   a start's look at the journal: the cut update, if any
// Reports: false or none with the reason in `why`; a damaged file is read up to
// its last whole entry and is never an error.
//
// The journal holds one entry per instance: written before the firmware stage
// sends its first block, rewritten as the update goes on and at its end. An
// entry still "running" at the next start is an update that the program's end
// or a power cut cut short. The history is one file for every instance of the
// user (or of the system service): one JSON object a line, appended under a
// lock so that two instances that end at the same moment both keep theirs,
// and cut back to its newest entries when it grows past its bound.
//
// Folder: $STATE_DIRECTORY (systemd's StateDirectory=, /var/lib/duplink for
// the system service), else $XDG_STATE_HOME/duplink, else
// ~/.local/state/duplink, else (no home: a service run as root)
// /var/lib/duplink.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::history {

// The update's journal entry.
struct JournalEntry {
  std::string instance;
  std::string device;          // "COM1:"'s path
  std::string identity;        // the module's IMEI, "unknown" when it could not be read
  std::string revision;        // the module's revision before the update, or "unknown"
  std::string setVersion;      // the image set's version, or "unknown"
  std::string stage;           // the stage the update had reached ("firmware")
  int block = 0;               // the firmware block being sent, or the last one sent (0: none yet)
  std::string state;           // "running", or how it ended: an outcome's cause name ("done", "no-answer")
  std::string cause;           // the final line of an update that ended
  std::int64_t startedMs = 0;  // wall clock, milliseconds since the epoch
  std::int64_t updatedMs = 0;
};

// One update as the history keeps it.
struct HistoryEntry {
  std::int64_t timeMs = 0;  // when it started, wall clock
  std::string instance;
  std::string device;
  std::string identity;
  std::string fromRevision;
  std::string toRevision;  // what the module reported after it, or the set's version it was to get
  std::string outcome;     // a cause name ("done", "unverified", "interrupted", ...)
  std::string cause;       // in words; empty for done
  std::int64_t durationMs = 0;
  std::string stage;  // where it ended
  int block = 0;      // the firmware block it had reached
};

// The folder, created (mode 0700) when missing; none, with why.
std::optional<std::filesystem::path> StateDirectory(std::string* why = nullptr);

bool WriteJournal(const JournalEntry& entry, std::string* why = nullptr);
// None when there is no journal for the instance; `damaged` (if given) is set
// when one exists that cannot be read whole.
std::optional<JournalEntry> ReadJournal(std::string_view instance, bool* damaged = nullptr);

// Entries beyond this many are dropped, oldest first, when the file is cut back.
inline constexpr std::size_t kHistoryKept = 1000;
bool AppendHistory(const HistoryEntry& entry, std::string* why = nullptr);
// Oldest first; a line that is not a whole entry is skipped. `instance`
// non-empty: only that instance's.
std::vector<HistoryEntry> ReadHistory(std::string_view instance = {});

std::string HistoryJsonLine(const HistoryEntry& entry);
// A header and one line per entry: time (UTC), instance, device, identity,
// from -> to revision, outcome, duration, cause.
std::string HistoryTable(const std::vector<HistoryEntry>& entries);
// "2027-01-05T04:25:15.123Z".
std::string IsoTime(std::int64_t ms);
std::int64_t NowMs();

// A start's look at the instance's journal: an entry still "running" is
// recorded in the history as "interrupted" (with its stage and block), the
// journal marked so, and returned, so that the start can say where the last
// run stopped. None when the last update ended (or none ever ran).
std::optional<JournalEntry> TakeInterruptedUpdate(std::string_view instance);

}  // namespace platform::history
