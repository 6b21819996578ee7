// A pseudo-terminal pair the way the bench hands one to a bridge under test.
//
// The slave is the serial device the bridge (duplink or socat) opens; the master
// is the test's end, where the harness writes the stream and reads what came
// through. The slave is put in raw mode at 115200 bit/s as soon as it exists and
// one slave descriptor stays open in the harness for the pair's whole life:
// a bridge that sets no line settings on a port (duplink's IrDA peer gets none)
// then still sees a raw line, and the master never reports a hang-up when the
// bridge closes its end. The master is non-blocking. A pty paces nothing: these
// figures measure the program, not a baud rate.
#pragma once

#include <string>

#include "../sim/pty.h"
#include "common.h"

namespace bench {

// A pty pair with its slave raw at 115200 and held open, the master
// non-blocking: the simulator's own.
using q731::PtyPair;

}  // namespace bench
