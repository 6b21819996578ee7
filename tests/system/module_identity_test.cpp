// The module's AT answers as the identity reading takes them, and what the
// revision after an update says of it.
#include "update/module_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ModuleIdentityAnswers, TheInformationTextOfEachFormOfAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    // Empty both for an answer still arriving and for one that ended without a text; only the flag
    // below tells the two apart.
    std::optional<std::string> text;
    // True once a final result has come, be it OK or an error. NotYetEnded already holds all the
    // digits, yet gives neither text nor completion until its OK arrives.
    bool complete;
  };
  const Case cases[] = {
      {"Verbose", "\r\n490154203237518\r\n\r\nOK\r\n", "490154203237518", true},
      {"Echoed", "AT+CGSN\r\r\n490154203237518\r\n\r\nOK\r\n", "490154203237518", true},
      {"EchoedLowerCase", "at+cgsn\r\r\n490154203237518\r\n\r\nOK\r\n", "490154203237518", true},
      {"NamedAndQuoted", "\r\n+CGSN: \"490154203237518\"\r\n\r\nOK\r\n", "490154203237518", true},
      {"NotYetEnded", "\r\n490154203237518\r\n", std::nullopt, false},
      {"NothingYet", "", std::nullopt, false},
      {"Error", "\r\nERROR\r\n", std::nullopt, true},
      {"CmeError", "\r\n+CME ERROR: 10\r\n", std::nullopt, true},
      {"OkWithoutText", "\r\nOK\r\n", std::nullopt, true},
      {"NoiseBefore", "\x55\x55\r\n490154203237518\r\n\r\nOK\r\n", "490154203237518", true},
      {"UnsolicitedCodeBefore", "\r\nRDY\r\n\r\n490154203237518\r\n\r\nOK\r\n", "490154203237518", true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a parser that leaves the flag unwritten
    // fails the case.
    bool complete = !c.complete;
    EXPECT_EQ(ParseAtAnswer(c.answer, "AT+CGSN", &complete), c.text) << c.name;
    EXPECT_EQ(complete, c.complete) << c.name;
  }
}

TEST(ModuleIdentityAnswers, TheRevisionAfterTheUpdateAgainstTheSetAndTheOldOne) {
  struct Case {
    const char* name;
    // No value stands for a module that did not answer, which is reported as such whatever the
    // other two revisions are.
    std::optional<std::string> after;
    const char* before;
    // Empty when the set names no version; the outcome then rests on whether the revision differs
    // from the one before.
    const char* expected;
    RevisionCheck check;
  };
  // A match with the set's version outranks being unchanged: R2 before, after and expected is
  // Taken, while R1 before and after with R2 expected is OldRevision. With nothing expected, an
  // empty earlier revision counts as different, so R2 is Taken.
  const Case cases[] = {
      {"TheSetsVersion", "R2", "R1", "R2", RevisionCheck::Taken},
      {"TheOldOne", "R1", "R1", "R2", RevisionCheck::OldRevision},
      {"NeitherOldNorTheSets", "R3", "R1", "R2", RevisionCheck::OtherRevision},
      {"TheSetsVersionWasAlreadyThere", "R2", "R2", "R2", RevisionCheck::Taken},
      {"NoVersionInTheSetButChanged", "R2", "R1", "", RevisionCheck::Taken},
      {"NoVersionInTheSetAndUnchanged", "R1", "R1", "", RevisionCheck::OldRevision},
      {"NothingKnownBefore", "R2", "", "", RevisionCheck::Taken},
      {"NoAnswer", std::nullopt, "R1", "R2", RevisionCheck::NoAnswer},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckRevision(c.after, c.before, c.expected), c.check) << c.name;
}

}  // namespace
