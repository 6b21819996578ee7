// The figures of `make bench`, one function per group. Each runs the programs,
// checks that what it measured is real (every stream byte, the firmware the
// module received, the exit codes), and adds its rows to the results; any
// check that fails throws BenchFailure and ends the run without a table.
#pragma once

#include <cstdint>
#include <filesystem>

#include "apps.h"
#include "results.h"

namespace bench {

struct Config {
  Tools tools;
  int update_runs = 5;                       // figure 2
  std::uint64_t stream_bytes = 20ull << 20;  // figure 3, each way
  int pings = 2000;                          // figure 3, per round
  int bridge_rounds = 3;                     // figure 3
  double idle_seconds = 10;                  // figure 4
  double wait_seconds = 4;                   // figure 5, CPU while a module is silent
  int startup_runs = 10;                     // figure 5
  Peer peer = Peer::Irda;                    // figures 3 and 4
};

void FigureUpdatePaced(const Config& config, Results& results);          // 1
void FigureUpdateUnpaced(const Config& config, Results& results);        // 2
void FigureBridge(const Config& config, Results& results);               // 3
void FigureIdle(const Config& config, Results& results);                 // 4
void FigureSmall(const Config& config, Results& results);                // 5: start-up, silent wait
void FigureSilentWait(const Config& config, Results& results);           // 5a, part of FigureSmall
void FigureMemoryAfterBridging(const Config& config, Results& results);  // 6 (memory.cpp)
void FigureStation(const Config& config, Results& results);              // 7 (station.cpp)
void FigureUpdatePacedRfc2217(const Config& config, Results& results);   // 8 (update.cpp)
void FigureUpdatePacedRecorded(const Config& config, Results& results);  // 9 (update.cpp)

}  // namespace bench
