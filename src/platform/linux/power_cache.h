// The Linux power backend's kept record (linux/power.cpp), as its tests see it.
#pragma once

#include <cstdint>

namespace platform::linuxdev {

struct PowerCacheState {
  std::uint64_t reads = 0;  // walks of the supply directory so far
  bool kept = false;        // the last record stands until a watch reports a change
  bool inotify = false;     // watched by inotify (a plain directory)
  bool uevents = false;     // a uevent socket is open (sysfs)
};
PowerCacheState PowerCache();

// False: no watch is made and every call reads the directory, as when none can
// be made. Also drops what is kept.
void AllowPowerWatches(bool allowed);

}  // namespace platform::linuxdev
