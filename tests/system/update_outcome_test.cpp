// The update outcomes are a contract with scripts, the station and the update
// module: the exit statuses, their cause names, the event schema and the
// README's table must say the same thing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "platform/exit_status.h"
#include "update/update_outcome.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kSourceDir = DUPLINK_TEST_SUPPORT_DIR "/../..";

TEST(UpdateOutcome, StatusesAndNamesAreDistinctAndRoundTrip) {
  std::set<int> statuses;
  std::set<std::string_view> names;
  for (const auto& row : kUpdateOutcomeNames) {
    const int status = ExitStatusOf(row.outcome);
    EXPECT_TRUE(statuses.insert(status).second) << status;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(CauseName(row.outcome), row.name);
    EXPECT_EQ(OutcomeOfStatus(status), row.outcome);
    // No failure shares a number with the program's own statuses.
    if (row.outcome != UpdateOutcome::Done) {
      EXPECT_GE(status, 20);
      EXPECT_LE(status, 29);
    }
  }
  EXPECT_FALSE(OutcomeOfStatus(platform::exit_status::kUsage).has_value());
}

TEST(UpdateOutcome, TheEventSchemaAndTheReadmeListEveryOutcome) {
  const auto schema = nlohmann::json::parse(ReadFile(kSourceDir + "/docs/events.schema.json"));
  const auto& causes = schema["$defs"]["causeName"]["enum"];
  const auto& statuses = schema["$defs"]["end"]["properties"]["status"]["enum"];
  ASSERT_EQ(causes.size(), kUpdateOutcomeNames.size());
  ASSERT_EQ(statuses.size(), kUpdateOutcomeNames.size());
  const std::string readme = ReadFile(kSourceDir + "/README.md");
  for (std::size_t i = 0; i < kUpdateOutcomeNames.size(); ++i) {
    const auto& row = kUpdateOutcomeNames[i];
    const int status = ExitStatusOf(row.outcome);
    EXPECT_EQ(causes[i].get<std::string>(), row.name);
    EXPECT_EQ(statuses[i].get<int>(), status);
    EXPECT_NE(readme.find("| " + std::to_string(status) + " | " + std::string(row.name) + " |"), std::string::npos)
        << row.name;
  }
}

}  // namespace
