#include "outcome.h"

#include <array>
#include <utility>

#include <sys/wait.h>

namespace station {

namespace {

constexpr std::array<std::pair<int, const char*>, 12> kCauses{{{0, "done"},
                                                               {20, "refused"},
                                                               {21, "no-answer"},
                                                               {22, "went-away"},
                                                               {23, "no-ac"},
                                                               {24, "radio"},
                                                               {25, "port"},
                                                               {26, "attempts"},
                                                               {27, "reset"},
                                                               {28, "interrupted"},
                                                               {29, "unverified"},
                                                               {255, "instance"}}};

}  // namespace

std::string CauseOfStatus(int status) {
  for (const auto& [s, name] : kCauses)
    if (s == status) return name;
  return "exit-" + std::to_string(status);
}

Outcome OutcomeOfExitStatus(int status) {
  Outcome o;
  o.status = status;
  o.cause = CauseOfStatus(status);
  return o;
}

Outcome OutcomeOfWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return OutcomeOfExitStatus(WEXITSTATUS(wait_status));
  Outcome o;
  o.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  o.cause = "signal-" + std::to_string(o.signal);
  return o;
}

std::string Outcome::text() const {
  if (done()) return "done";
  if (signal != 0) return "failed: killed by signal " + std::to_string(signal);
  if (status < 0) return "failed: " + cause;  // the station's own: the run never began
  return "failed: " + cause + " (" + std::to_string(status) + ")";
}

}  // namespace station
