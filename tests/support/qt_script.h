// The Qt suites' shared pieces: the arguments the QApplication is made with, and
// Script, which drives a test from inside Qt's event loop.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qt_test {

inline int qtArgc = 1;
inline char qtName[] = "qt_tests";
inline char* qtArgv[] = {qtName, nullptr};

// Steps run one after the other from a 20 ms Qt timer: each waits until its
// condition holds, then acts. A guard ends a script that hangs.
class Script {
 public:
  using Ready = std::function<bool()>;
  using Act = std::function<void()>;
  explicit Script(std::function<void()> abort) : abort_(std::move(abort)) {}
  Script& Then(
      std::string what, Ready ready, Act act = [] {}) {
    steps_.push_back({std::move(what), std::move(ready), std::move(act)});
    return *this;
  }
  void Start(std::chrono::seconds guard = std::chrono::seconds(30)) {
    deadline_ = std::chrono::steady_clock::now() + guard;
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(20);
  }
  bool Finished() const { return next_ >= steps_.size(); }

 private:
  struct Step {
    std::string what;
    Ready ready;
    Act act;
  };
  void Tick() {
    if (busy_ || Finished()) return;
    if (std::chrono::steady_clock::now() > deadline_) {
      ADD_FAILURE() << "script stuck at step: " << steps_[next_].what;
      timer_.stop();
      abort_();
      return;
    }
    if (!steps_[next_].ready()) return;
    busy_ = true;  // an act may run a nested loop in which this timer fires again
    Step& step = steps_[next_++];
    SCOPED_TRACE(step.what);
    step.act();
    busy_ = false;
    if (Finished()) timer_.stop();
  }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool busy_ = false;
  QTimer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> abort_;
};

}  // namespace qt_test
