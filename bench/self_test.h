// The harness's check of its own pieces; throws BenchFailure on the first fault.
#pragma once

#include "apps.h"

namespace bench {

void RunSelfTest(const Tools& tools);

}  // namespace bench
