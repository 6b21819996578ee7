// Which module and which firmware: `duplink --update` with [update] identify =
// "at" against the simulated module's AT answers, the check of its revision
// after the restart, and what the event stream and the history keep of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/event_stream.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class Identity : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }
  // The history of `instance` as `duplink --history --json` prints it.
  std::vector<Json> History(const std::string& instance) const {
    Child history({DUPLINK_PATH, "--history", "--json", "--instance", instance}, Env());
    EXPECT_EQ(history.Wait(20s), 0);
    history.out().WaitEnded(10s);
    std::vector<Json> entries;
    std::istringstream in(history.out().Text());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
  }

  TempDir tmp_;
  TempDir runtime_;
};

TEST_F(Identity, TheRevisionAfterTheRestartDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;
    const char* identify;
    int status;
    std::string lastLine;
    // The module event's and the history's; `after` is what the module
    // reported, else the version of the set it was sent.
    std::string identity, before, after;
  };
  const Case cases[] = {
      // The simulator's images are the built-in stand-ins: their manifest's
      // version is what an accepted firmware reports.
      {"NewRevision",
       {"--imei", "356938035643809", "--revision", "R1"},
       "at",
       0,
       "Update done",
       "356938035643809",
       "R1",
       "stand-in 1"},
      {"AnotherRevision",
       {"--revision", "R1", "--new-revision", "R3"},
       "at",
       29,
       "Update failed: the module reports revision R3 after the update, not the image set's stand-in 1",
       "490154203237518",
       "R1",
       "R3"},
      {"KeptRevision",
       {"--revision", "R1", "--keep-revision"},
       "at",
       29,
       "Update failed: the module still reports revision R1 after the update",
       "490154203237518",
       "R1",
       "R1"},
      {"NoAnswerAfterTheRestart",
       {"--revision", "R1", "--dead-after-flash"},
       "at",
       29,
       "Update failed: the module did not answer AT+CGMR within 20 s after its restart; its revision is not known",
       "490154203237518",
       "R1",
       "stand-in 1"},
      // A module in its boot ROM answers no AT: unknown, and the update runs as ever.
      {"UnknownBefore", {"--boot-rom"}, "at", 0, "Update done", "unknown", "unknown", "stand-in 1"},
      {"IdentifyOff", {"--revision", "R1"}, "off", 0, "Update done", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / c.name;
    Handheld handheld(dir, c.sim);
    ASSERT_TRUE(handheld.ready()) << handheld.process().err().Text();
    const std::string settings = tmp_ / (std::string(c.name) + ".toml");
    WriteWholeFile(settings, ReadWholeFile(handheld.PlatformFile()) + "\n[update]\nidentify = \"" + c.identify +
                                 "\"\n[instance]\nname = \"" + c.name + "\"\n");
    const std::string events = tmp_ / (std::string(c.name) + ".jsonl");
    Child duplink({DUPLINK_PATH, "--platform", settings, "--update", "--events", events}, Env());
    EXPECT_EQ(duplink.Wait(180s), c.status) << duplink.err().Text();
    duplink.err().WaitEnded(10s);
    EXPECT_EQ(LastLine(duplink.err().Text()), c.lastLine);

    const std::vector<Json> all = ValidEvents(events);
    ASSERT_FALSE(all.empty());
    // The end event; only the radio interface's last requests may follow it.
    std::size_t end = all.size() - 1;
    while (end > 0 && all[end]["event"] == "radio") --end;
    EXPECT_EQ(all[end]["status"], c.status) << all[end].dump();
    const std::vector<Json> module = ValidEventsNamed(events, "module");
    handheld.process().Signal(SIGTERM);
    ASSERT_TRUE(handheld.process().Wait(20s).has_value());
    const Json report = Json::parse(ReadWholeFile(dir + "/report.json"));
    if (c.identity.empty()) {
      // Off: not one byte of AT on the line, and nothing to tell.
      EXPECT_TRUE(module.empty());
      EXPECT_TRUE(report["identity"]["at_commands"].empty()) << report["identity"].dump();
      EXPECT_EQ(History(c.name).at(0)["identity"], "unknown");
      continue;
    }
    ASSERT_EQ(module.size(), 1u);
    EXPECT_EQ(module[0]["identity"], c.identity);
    EXPECT_EQ(module[0]["revision"], c.before);
    EXPECT_EQ(module[0]["source"], "at");
    if (c.identity != "unknown") {
      // Asked once each before the caster, then the revision after the restart.
      const Json& asked = report["identity"]["at_commands"];
      ASSERT_GE(asked.size(), 2u) << asked.dump();
      EXPECT_EQ(asked[0]["line"], "AT+CGSN");
      EXPECT_EQ(asked[1]["line"], "AT+CGMR");
    }
    const std::vector<Json> kept = History(c.name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["identity"], c.identity);
    EXPECT_EQ(kept[0]["from_revision"], c.before);
    EXPECT_EQ(kept[0]["to_revision"], c.after);
    EXPECT_EQ(kept[0]["outcome"], c.status == 0 ? "done" : "unverified");
  }
}

}  // namespace
}  // namespace shell_e2e
