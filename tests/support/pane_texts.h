// What the console shows of the log pane in the end-to-end tests: the banner
// and the firmware stage's progress marks, one a block, 23 to a line.
#pragma once

#include <string>
#include "support/wire_facts.h"

namespace shell_e2e {

inline const std::string kBanner =
    "Norvale Q731 Firmware Utility\n<< Firmware Version: V.4.3.0 >>\nPlease plug in AC first!!\n";

inline std::string Marks() {
  std::string marks;
  for (int block = 1; block <= wire::kBlocks; ++block) {
    marks += '#';
    if (block % wire::kMarksPerLine == 0) marks += '\n';
  }
  return marks;
}

}  // namespace shell_e2e
