// Shared fixture of the update's unit tests on the test platform: a fresh
// platform, a scripted "COM1:", no module link left over from another test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/test/test_platform.h"
#include "platform/ui.h"
#include "support/pane_window.h"
#include "update/module_link.h"

namespace update_test {

using platform::test::Bytes;
using std::chrono::milliseconds;

using test_support::CreatePaneWindow;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentModuleLink().port.reset();
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
  }
  void TearDown() override {
    CloseModuleLink();
    CurrentModuleLink().port.reset();
  }

  // Opens the link and forgets the traces and calls of the open.
  void OpenQuietly() {
    ASSERT_TRUE(OpenModuleLink());
    platform::test::ClearTrace();
  }

  static std::vector<std::wstring> Traces() { return platform::test::TraceLines(); }

  platform::test::SerialDevice com1{nullptr};
};

// A module that answers as the stage writes: each answer (bytes, or a break)
// goes out once the stage has written `afterWritten` bytes in all, `later`
// after that (real time; the answers behind it wait for it). Runs on its own
// thread for as long as the object lives.
struct Answer {
  std::size_t afterWritten;
  Bytes bytes;
  bool lineBreak = false;
  milliseconds later{0};
};
class Responder {
 public:
  Responder(platform::test::SerialDevice device, std::vector<Answer> script)
      : thread_([device, script](std::stop_token stop) mutable {
          for (const Answer& a : script) {
            while (device.WaitWritten(a.afterWritten, milliseconds(100)).size() < a.afterWritten) {
              if (stop.stop_requested()) return;
            }
            if (a.lineBreak)
              device.Break(a.later);
            else
              device.Arrive(a.bytes, a.later);
          }
        }) {}

 private:
  std::jthread thread_;
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// LinkTest with a window whose log pane the code under test writes to.
class PaneLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    window = CreatePaneWindow();
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window);
    LinkTest::TearDown();
  }
  HWND window = nullptr;
};

}  // namespace update_test
