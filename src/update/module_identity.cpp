// The module's identity and revision with AT commands (module_identity.h).
//
// Each ask writes the command with CR and reads lines until a final result
// code or the limit; the lines are collected by the link's byte wait, which
// sleeps in the port's event wait rather than polling. Bytes that come late
// (an answer after its limit) are purged with the link before the update goes
// on, so that no AT text reaches the handshake's wait for 0xA0.
#include "update/module_identity.h"

#include <cctype>
#include <vector>

#include "common/trace.h"
#include "platform/radio_module.h"
#include "platform/run.h"
#include "platform/threads.h"
#include "platform/wide_utf8.h"
#include "update/module_link.h"
#include "update/update_events.h"
#include "update/update_journal.h"
#include "update/update_progress.h"
#include "update/update_session.h"

namespace {

using Clock = platform::Clock;  // the limits count as the link's own do

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool Printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// One command and its answer, within `limit`; the answer's text, or none.
std::optional<std::string> Ask(std::string_view command, std::chrono::milliseconds limit) {
  std::string line(command);
  line += '\r';
  if (WriteBlock(reinterpret_cast<const BYTE*>(line.data()), static_cast<DWORD>(line.size())) != line.size())
    return std::nullopt;
  const auto deadline = Clock::now() + limit;
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    ByteWaitDetail detail;
    detail.collected = &answer;
    const ByteWait got = WaitForByte(static_cast<BYTE>('\n'), left, &detail);
    if (got == ByteWait::PortGone || got == ByteWait::Silence) break;
    bool complete = false;
    auto text = ParseAtAnswer(answer, command, &complete);
    // Answers are short: a line that runs on is no module's.
    if (complete || answer.size() > 512) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseAtAnswer(std::string_view answer, std::string_view command, bool* complete) {
  if (complete != nullptr) *complete = false;
  std::optional<std::string> text;
  for (std::string_view line : Lines(answer)) {
    if (SameNoCase(line, command)) continue;  // the module's echo
    if (line == "OK") {
      if (complete != nullptr) *complete = true;
      return text;
    }
    if (line == "ERROR" || line.starts_with("+CME ERROR")) {
      if (complete != nullptr) *complete = true;
      return std::nullopt;
    }
    // Some firmware prefix the text with the command's name ("+CGSN: ...").
    if (const auto colon = line.find(": "); line.starts_with('+') && colon != std::string_view::npos)
      line.remove_prefix(colon + 2);
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    // The text is the line right before the result code: anything earlier is
    // an unsolicited code of a module that has just started ("RDY"), or noise.
    if (!line.empty() && line.size() <= 64 && Printable(line))
      text = std::string(line);
    else
      text.reset();
  }
  return std::nullopt;  // no final result code yet
}

RevisionCheck CheckRevision(const std::optional<std::string>& after, std::string_view before,
                            std::string_view expected) {
  if (!after) return RevisionCheck::NoAnswer;
  if (!before.empty() && *after == before && *after != expected) return RevisionCheck::OldRevision;
  if (!expected.empty()) return *after == expected ? RevisionCheck::Taken : RevisionCheck::OtherRevision;
  return RevisionCheck::Taken;
}

namespace {
// Written by the update's worker before the caster starts, read by it after.
ModuleIdentity Before;
}  // namespace

const ModuleIdentity& IdentityBeforeUpdate() { return Before; }

void IdentifyBeforeUpdate() {
  // Asked of the module when the settings say so; else what the radio
  // interface knows of it (a modem manager lists both), if anything.
  std::string source;
  Before = {};
  if (platform::CurrentRunOptions().identifyAt) {
    Before = IdentifyModule();
    source = "at";
  } else if (const auto known = platform::RadioModule()) {
    Before = {known->identity, known->revision};
    source = known->source;
    Trace(L"Module identity from the radio interface: %s, revision %s\r\n",
          platform::FromUtf8(Before.imei.empty() ? "unknown" : Before.imei).c_str(),
          platform::FromUtf8(Before.revision.empty() ? "unknown" : Before.revision).c_str());
  }
  JournalModule(Before.imei, Before.revision);
  if (!source.empty())
    update_events::Module(Before.imei.empty() ? "unknown" : Before.imei,
                          Before.revision.empty() ? "unknown" : Before.revision, source);
}

bool RevisionTakenAfterRestart() {
  const auto after = AwaitRevisionAfter(kRestartAnswerLimit);
  if (after) JournalRevisionAfter(*after);
  const std::string expected = ImageSetVersionForJournal() == "unknown" ? "" : ImageSetVersionForJournal();
  const std::wstring shown = platform::FromUtf8(after.value_or(""));
  switch (CheckRevision(after, Before.revision, expected)) {
    case RevisionCheck::Taken:
      Trace(L"The module reports revision %s after the update\r\n", shown.c_str());
      return true;
    case RevisionCheck::OldRevision:
      NoteUpdateFailure(UpdateOutcome::Unverified, L"the module still reports revision %s after the update",
                        shown.c_str());
      break;
    case RevisionCheck::OtherRevision:
      NoteUpdateFailure(UpdateOutcome::Unverified,
                        L"the module reports revision %s after the update, not the image set's %s", shown.c_str(),
                        platform::FromUtf8(expected).c_str());
      break;
    case RevisionCheck::NoAnswer:
      NoteUpdateFailure(UpdateOutcome::Unverified,
                        L"the module did not answer AT+CGMR within %d s after its restart; its revision is not known",
                        static_cast<int>(kRestartAnswerLimit.count() / 1000));
      break;
  }
  Trace(L"Update not verified: %s\r\n", TheUpdate().FailureText().c_str());
  return false;
}

ModuleIdentity IdentifyModule() {
  ModuleIdentity id;
  ClearModuleLink();
  if (auto imei = Ask("AT+CGSN", kIdentityAnswerLimit)) {
    id.imei = *imei;
    if (auto revision = Ask("AT+CGMR", kIdentityAnswerLimit)) id.revision = *revision;
  }
  ClearModuleLink();
  Trace(L"Module identity: %s, revision %s\r\n", platform::FromUtf8(id.imei.empty() ? "unknown" : id.imei).c_str(),
        platform::FromUtf8(id.revision.empty() ? "unknown" : id.revision).c_str());
  return id;
}

std::optional<std::string> AwaitRevisionAfter(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ClearModuleLink();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ModuleLinkGone()) return std::nullopt;
    const auto started = Clock::now();
    if (auto revision = Ask("AT+CGMR", std::min(left, kRestartAskEvery))) {
      ClearModuleLink();
      return revision;
    }
    // A module still starting may answer nothing or fail the command; asked
    // again at the pace of kRestartAskEvery, however quickly this ask ended.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (spent < kRestartAskEvery) Sleep(static_cast<DWORD>((kRestartAskEvery - spent).count()));
  }
}
