// The journal and the history of updates (update_history.h), as files in the
// state folder.
//
// journal-INSTANCE.json holds one JSON object, replaced whole: written to a
// temporary file beside it, fsync'd, renamed over it, and the folder fsync'd,
// so that a power cut leaves either the old entry or the new one. The
// history, history.jsonl, is JSON Lines: each entry one write of a whole line
// with O_APPEND, fsync'd, under an flock of history.lock that every instance
// takes, so that lines of two writers never interleave. A line cut short by a
// power cut is skipped on reading, and the next append starts a new line
// after it. Past twice kHistoryKept lines the file is rewritten (the same way
// as the journal) with its newest kHistoryKept.
#include "platform/update_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"

namespace platform::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kHistoryFile = "history.jsonl";
// The lock sits in a file of its own because the cut back renames a new file over history.jsonl. A
// lock on the history itself would stay with the replaced file, and a writer opening the new one
// would not wait for it.
constexpr const char* kHistoryLock = "history.lock";

// A null `why` drops the text. Failure paths pair the call with the comma operator, `return
// Tell(...), false`, to report and return in one statement.
void Tell(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// Reads errno when called, so it belongs directly after the call that failed.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The first usable setting wins. With STATE_DIRECTORY "/a:/b" the result is "/a"; without a colon,
// find gives npos and substr keeps the whole string. A relative XDG_STATE_HOME is passed over,
// since it would depend on the working directory, and so is a HOME of "/".
fs::path ChooseDirectory() {
  // systemd's StateDirectory= may name several folders, separated by ':'.
  if (std::string s = Env("STATE_DIRECTORY"); !s.empty()) return fs::path(s.substr(0, s.find(':')));
  if (std::string s = Env("XDG_STATE_HOME"); !s.empty() && s.front() == '/') return fs::path(s) / "duplink";
  if (std::string home = Env("HOME"); !home.empty() && home != "/") return fs::path(home) / ".local/state/duplink";
  return "/var/lib/duplink";
}

// Syncing a file does not cover its name: a rename is an entry in the folder, which needs its own
// fsync to last through a power cut.
bool SyncFolder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.Valid() && ::fsync(fd.Get()) == 0;
}

// write may take only part of the text, so the loop goes on from `at`. A signal is retried; a
// result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAllTo(int fd, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `file` with `text` so that a power cut leaves the old or the new.
bool ReplaceDurably(const fs::path& file, std::string_view text, std::string* why) {
  // The temporary file is in the same folder because rename replaces atomically only within one
  // file system. O_TRUNC clears what an interrupted earlier attempt left under this name.
  const fs::path tmp = file.string() + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Tell(why, Errno("cannot create " + tmp.string())), false;
  // The data must be on the disk before the rename. In the other order a power cut could leave the
  // final name on an empty or partial file, with the old contents gone.
  if (!WriteAllTo(fd.Get(), text) || ::fsync(fd.Get()) != 0)
    return Tell(why, Errno("cannot write " + tmp.string())), false;
  fd.Reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) return Tell(why, Errno("cannot replace " + file.string())), false;
  // The result is not passed on: by now the new contents are already in place under the final
  // name.
  SyncFolder(file.parent_path());
  return true;
}

// Gives nullopt when the file cannot be opened, as when nothing has been written yet; an empty
// file gives an empty string.
std::optional<std::string> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path JournalPath(const fs::path& dir, std::string_view instance) {
  return dir / ("journal-" + std::string(instance) + ".json");
}

// A missing key or a value of another type gives an empty string instead of an exception, so a
// damaged or older entry still reads. Callers take empty as absent.
std::string Str(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t Int(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The ordered JSON type writes the keys in the order set here. "started" is there for people
// reading the file; ReadJournal takes the time from "started_ms".
Json ToJson(const JournalEntry& e) {
  Json j;
  j["instance"] = e.instance;
  j["device"] = e.device;
  j["identity"] = e.identity;
  j["revision"] = e.revision;
  j["set_version"] = e.setVersion;
  j["stage"] = e.stage;
  j["block"] = e.block;
  j["state"] = e.state;
  j["cause"] = e.cause;
  j["started"] = IsoTime(e.startedMs);
  j["started_ms"] = e.startedMs;
  j["updated_ms"] = e.updatedMs;
  return j;
}

Json ToJson(const HistoryEntry& e) {
  Json j;
  j["time"] = IsoTime(e.timeMs);
  j["time_ms"] = e.timeMs;
  j["instance"] = e.instance;
  j["device"] = e.device;
  j["identity"] = e.identity;
  j["from_revision"] = e.fromRevision;
  j["to_revision"] = e.toRevision;
  j["outcome"] = e.outcome;
  j["cause"] = e.cause;
  j["duration_ms"] = e.durationMs;
  j["stage"] = e.stage;
  j["block"] = e.block;
  return j;
}

// Outcome and instance are the two fields an entry must have; the others fall back to empty or 0.
// A line that did not parse arrives as a discarded value, which is not an object, and is refused
// here too.
std::optional<HistoryEntry> HistoryFromJson(const Json& j) {
  if (!j.is_object() || Str(j, "outcome").empty() || Str(j, "instance").empty()) return std::nullopt;
  HistoryEntry e;
  e.timeMs = Int(j, "time_ms");
  e.instance = Str(j, "instance");
  e.device = Str(j, "device");
  e.identity = Str(j, "identity");
  e.fromRevision = Str(j, "from_revision");
  e.toRevision = Str(j, "to_revision");
  e.outcome = Str(j, "outcome");
  e.cause = Str(j, "cause");
  e.durationMs = Int(j, "duration_ms");
  e.stage = Str(j, "stage");
  e.block = static_cast<int>(Int(j, "block"));
  return e;
}

// The history's lock, held for one append (and the cut back after it).
class HistoryLock {
 public:
  explicit HistoryLock(const fs::path& dir)
      : fd_(::open((dir / kHistoryLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.Valid()) return;
    // Waits until the other holder lets go. A signal restarts the wait; any other error closes the
    // descriptor, which is how held() comes to report failure.
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.Reset();
        return;
      }
    }
  }
  bool held() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;  // closing it lets go of the lock
};

// Empty lines are left out, and a last line without its line break is still returned: "a\n\nb"
// gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time is UTC, with milliseconds: 1500 gives "1970-01-01T00:00:01.500Z".
std::string IsoTime(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Makes the folder when it is missing, for readers as well as writers, and sets its mode to 0700
// on each successful call, even when it existed before.
std::optional<fs::path> StateDirectory(std::string* why) {
  const fs::path dir = ChooseDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    Tell(why, "cannot make the state folder " + dir.string() + ": " + (ec ? ec.message() : "not a folder"));
    return std::nullopt;
  }
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// Works on a copy, filling in the device and the update time only when the caller left them unset.
// TakeInterruptedUpdate relies on this: its closing entry keeps the time of the last real
// progress.
bool WriteJournal(const JournalEntry& entry, std::string* why) {
  const auto dir = StateDirectory(why);
  if (!dir) return false;
  JournalEntry e = entry;
  if (e.device.empty()) e.device = DevicePathFor(L"COM1:");
  if (e.updatedMs == 0) e.updatedMs = NowMs();
  return ReplaceDurably(JournalPath(*dir, e.instance), ToJson(e).dump() + "\n", why);
}

// No journal and an unreadable one both give nullopt; `damaged` tells them apart. It is set only
// when a file was read but is not an object, has no state or names another instance.
std::optional<JournalEntry> ReadJournal(std::string_view instance, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  const auto dir = StateDirectory();
  if (!dir) return std::nullopt;
  const auto text = ReadWhole(JournalPath(*dir, instance));
  if (!text) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || Str(j, "state").empty() || Str(j, "instance") != instance) {
    if (damaged != nullptr) *damaged = true;
    return std::nullopt;
  }
  JournalEntry e;
  e.instance = Str(j, "instance");
  e.device = Str(j, "device");
  e.identity = Str(j, "identity");
  e.revision = Str(j, "revision");
  e.setVersion = Str(j, "set_version");
  e.stage = Str(j, "stage");
  e.block = static_cast<int>(Int(j, "block"));
  e.state = Str(j, "state");
  e.cause = Str(j, "cause");
  e.startedMs = Int(j, "started_ms");
  e.updatedMs = Int(j, "updated_ms");
  return e;
}

std::string HistoryJsonLine(const HistoryEntry& entry) { return ToJson(entry).dump(); }

bool AppendHistory(const HistoryEntry& entry, std::string* why) {
  const auto dir = StateDirectory(why);
  if (!dir) return false;
  // The lock comes before the open. A descriptor opened earlier could still refer to a file that
  // another writer's cut back has since replaced, and the entry would be lost with it.
  HistoryLock lock(*dir);
  if (!lock.held()) return Tell(why, Errno("cannot lock " + (*dir / kHistoryLock).string())), false;
  const fs::path file = *dir / kHistoryFile;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Tell(why, Errno("cannot open " + file.string())), false;
  std::string line = HistoryJsonLine(entry) + "\n";
  // A line cut short by a power cut stays behind alone on its own line.
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) {
    // Starts as a line break so that a failed pread adds nothing to the entry.
    char last = '\n';
    if (::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  if (!WriteAllTo(fd.Get(), line) || ::fsync(fd.Get()) != 0)
    return Tell(why, Errno("cannot write " + file.string())), false;
  fd.Reset();
  // Bounded: cut back to the newest entries once it holds twice as many.
  if (const auto text = ReadWhole(file)) {
    std::vector<std::string> lines = Lines(*text);
    // Cutting at twice the limit spares a rewrite on every append: with a limit of 100, the 201st
    // line brings the file down to 100. A failed rewrite is ignored, since the new entry is
    // already on disk and the next append tries again.
    if (lines.size() > 2 * kHistoryKept) {
      std::string kept;
      for (std::size_t i = lines.size() - kHistoryKept; i < lines.size(); ++i) kept += lines[i] + "\n";
      ReplaceDurably(file, kept, nullptr);
    }
  }
  return true;
}

// Takes no lock: a cut back swaps the file whole, and a line that does not parse is skipped.
// Entries come in file order, oldest append first; an empty `instance` selects all of them, and a
// failure gives an empty list.
std::vector<HistoryEntry> ReadHistory(std::string_view instance) {
  std::vector<HistoryEntry> out;
  const auto dir = StateDirectory();
  if (!dir) return out;
  const auto text = ReadWhole(*dir / kHistoryFile);
  if (!text) return out;
  for (const std::string& line : Lines(*text)) {
    const Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    auto e = HistoryFromJson(j);
    if (e && (instance.empty() || e->instance == instance)) out.push_back(std::move(*e));
  }
  return out;
}

std::string HistoryTable(const std::vector<HistoryEntry>& entries) {
  std::ostringstream out;
  out << "time                      instance  device  identity  revision  outcome  duration  cause\n";
  for (const HistoryEntry& e : entries) {
    char duration[32];
    // Tenths are cut off, not rounded: 61250 ms shows as "61.2s".
    std::snprintf(duration, sizeof duration, "%lld.%01llds", static_cast<long long>(e.durationMs / 1000),
                  static_cast<long long>((e.durationMs % 1000) / 100));
    out << IsoTime(e.timeMs) << "  " << e.instance << "  " << e.device << "  " << e.identity << "  " << e.fromRevision
        << " -> " << e.toRevision << "  " << e.outcome << "  " << duration;
    if (!e.cause.empty()) out << "  " << e.cause;
    out << "\n";
  }
  return out.str();
}

// Turns a journal still marked "running" into a history entry and returns it as it was found,
// state included. It has to run before a new update of the same instance writes its journal, which
// would replace the evidence.
std::optional<JournalEntry> TakeInterruptedUpdate(std::string_view instance) {
  auto journal = ReadJournal(instance);
  if (!journal || journal->state != "running") return std::nullopt;
  HistoryEntry h;
  h.timeMs = journal->startedMs;
  h.instance = journal->instance;
  h.device = journal->device;
  h.identity = journal->identity;
  h.fromRevision = journal->revision;
  h.toRevision = journal->setVersion;
  h.outcome = "interrupted";
  h.stage = journal->stage;
  h.block = journal->block;
  h.cause = "the program ended or the power went at the " + journal->stage + " stage" +
            (journal->block > 0 ? ", block " + std::to_string(journal->block) : std::string());
  // The moment of the end is unknown, so the duration runs to the last journal write. Both times
  // come from the wall clock, which can be set back: started 10000 and updated 7000 give 0, not
  // -3000.
  h.durationMs = journal->updatedMs > journal->startedMs ? journal->updatedMs - journal->startedMs : 0;
  // History first, then the journal. A power cut between the two leaves the journal "running", so
  // the next start records the update a second time; the reverse order could lose it altogether.
  AppendHistory(h);
  JournalEntry closed = *journal;
  closed.state = "interrupted";
  closed.cause = h.cause;
  WriteJournal(closed);
  return journal;
}

}  // namespace platform::history
