// The fixture of the end-to-end tests against the simulated handheld: one
// test's world, a directory of its own, a private runtime directory (so copies
// of duplink in other tests never see each other) and the handheld, with
// duplink sent commands as the README shows. Each suite starts duplink its own
// way (which renderer, which options, which bus).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/shell_process.h"

namespace shell_e2e {

class HandheldTest : public ::testing::Test {
 protected:
  void StartHandheld(std::vector<std::string> options = {}) {
    handheld_ = std::make_unique<Handheld>(tmp_ / "hh", std::move(options));
    ASSERT_TRUE(handheld_->ready()) << handheld_->process().err().Text();
  }
  // The test's runtime directory, and DUPLINK_PLATFORM when a file is given.
  std::map<std::string, std::string> Env(const std::string& platformFile = {}) const {
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_.path()}};
    if (!platformFile.empty()) env["DUPLINK_PLATFORM"] = platformFile;
    return env;
  }
  // `duplink --command NAME` to the running copy; its exit status.
  int SendCommand(const std::string& name) {
    Child sender({DUPLINK_PATH, "--command", name}, Env());
    return sender.Wait(std::chrono::seconds(20)).value_or(-1000);
  }
  // The path the handheld's settings give "COM1:": the module's pty.
  std::string Com1() const {
    std::smatch m;
    const std::string text = ReadWholeFile(handheld_->PlatformFile());
    return std::regex_search(text, m, std::regex("\"COM1:\" = \"([^\"]*)\"")) ? m[1].str() : std::string();
  }

  TempDir tmp_;
  TempDir runtime_;
  std::unique_ptr<Handheld> handheld_;
};

}  // namespace shell_e2e
