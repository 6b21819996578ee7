// Which module is on the line and which firmware it runs, asked of the module
// itself with AT commands on the open module link (settings: [update]
// identify = "at"), and the look at what it runs after the update.
//   IdentifyModule        AT+CGSN and AT+CGMR, before the caster starts
//   AwaitRevisionAfter    AT+CGMR again and again after the module's restart
//   ParseAtAnswer         the information text of one answer
//
// A GSM module answers in verbose form: the information text between CR LF
// pairs, then the final result code ("\r\nOK\r\n", or "ERROR" / "+CME ERROR:
// n"); a module that echoes the command sends it first. A module in its boot
// ROM or its loaders does not answer at all, so every ask has its limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct ModuleIdentity {
  std::string imei;      // empty: unknown
  std::string revision;  // empty: unknown
};

// Each answer's limit, and the pause before the first ask after a restart.
inline constexpr std::chrono::milliseconds kIdentityAnswerLimit{1000};
// After the accepted firmware and the module's hardware reset: how long the
// module may take to start its new firmware and answer, and how often it is
// asked meanwhile (docs/update-timing.md).
inline constexpr std::chrono::milliseconds kRestartAnswerLimit{20000};
inline constexpr std::chrono::milliseconds kRestartAskEvery{500};

// The information text of a complete answer to `command`: none when the
// answer is not complete (no final result code yet), an error, or has no text.
// Sets `complete` (if given) when a final result code was found.
std::optional<std::string> ParseAtAnswer(std::string_view answer, std::string_view command, bool* complete = nullptr);

// Asks the module on the open link (the caster not yet started). A module that
// does not answer AT+CGSN is not asked AT+CGMR. The link is cleared after.
ModuleIdentity IdentifyModule();

// The revision the module reports once it answers again, within `limit`;
// none when it never did.
std::optional<std::string> AwaitRevisionAfter(std::chrono::milliseconds limit);

// What the revision after the update says of it: the image set's version
// (`expected`, empty when the set names none) reported → it took; the old one
// (`before`, empty when unknown) → it did not; no answer → not known. With no
// version to compare, any revision other than the old one counts as taken.
// Another revision than both is no proof either (OtherRevision).
enum class RevisionCheck { Taken, OldRevision, OtherRevision, NoAnswer };
RevisionCheck CheckRevision(const std::optional<std::string>& after, std::string_view before,
                            std::string_view expected);

// The module's identity and revision read before this update (empty: unknown).
const ModuleIdentity& IdentityBeforeUpdate();
// Reads them, when the settings ask, and keeps them for the journal and the
// check after the update; otherwise they are unknown and nothing is sent.
void IdentifyBeforeUpdate();
// After the accepted firmware and the module's hardware reset: its revision
// read again and checked. False, with the update's failure noted
// (unverified), when it does not show the new firmware.
bool RevisionTakenAfterRestart();
