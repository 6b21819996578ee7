#!/usr/bin/env bash
# scripts/check-layering on small trees: a clean tree passes, and each kind of
# breach, put into a clean tree on a known line, is reported with its file and
# line and fails the check.
set -euo pipefail
check=${1:?usage: check_layering_test.sh PATH/TO/check-layering}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree that keeps the rule, with one file of each kind the check reads.
clean_tree() {
  local t=$1
  mkdir -p "$t"/src/system/{common,shell,device,update,bridge} "$t"/resources \
    "$t"/src/platform/{include/platform,core,channel,linux,test,ui/qt,ui/test,entry}
  printf '#pragma once\n#include <cstdint>\n' >"$t/src/platform/include/platform/wintypes.h"
  printf '#pragma once\n#include "platform/wintypes.h"\n' >"$t/src/platform/include/platform/comm.h"
  printf '#pragma once\n#include <chrono>\n#include "platform/wintypes.h"\n' >"$t/src/platform/include/platform/threads.h"
  printf '#pragma once\n#include <span>\n#include "platform/wintypes.h"\n' >"$t/src/platform/include/platform/resource_table.h"
  printf '#include "platform/resource_table.h"\n#include "resources/resource_ids.h"\n' >"$t/resources/resources.cpp"
  printf '#pragma once\n#include <cstdint>\n#include "platform/wintypes.h"\n' >"$t/src/system/common/pane.h"
  printf '#include "update/module_link.h"\n#include "bridge/bridge_ports.h"\n#include <vector>\n' >"$t/src/system/shell/main_window.cpp"
  printf '#include "platform/comm.h"\n#include "common/pane.h"\n' >"$t/src/system/update/module_link.cpp"
  printf '#include "platform/threads.h"\n' >"$t/src/system/bridge/bridge_pumps.cpp"
  printf '#include <unistd.h>\n#include "platform/comm.h"\n#include "platform/core/backend.h"\n#if 0\n#endif\n' >"$t/src/platform/core/comm.cpp"
  printf '#include <sys/socket.h>\n#include "platform/channel/channel.h"\n#include "platform/trace.h"\n' >"$t/src/platform/channel/channel.cpp"
  printf '#include <termios.h>\n#include "platform/linux/termios_map.h"\n' >"$t/src/platform/linux/serial_port.cpp"
  printf '#include "platform/test/test_platform.h"\n' >"$t/src/platform/test/serial_port.cpp"
  printf '#include <QApplication>\n#include "platform/ui/core.h"\n' >"$t/src/platform/ui/qt/qt_renderer.cpp"
  printf '#ifdef DUPLINK_HAVE_QT\n#include "platform/ui/qt/qt_renderer.h"\n#endif\n' >"$t/src/platform/entry/main.cpp"
  mkdir -p "$t/station"
  printf '#include <spawn.h>\n#include "station.h"\n' >"$t/station/station.cpp"
}

clean_tree "$work/clean"
if ! out=$("$check" "$work/clean" 2>&1); then
  echo "FAIL: the clean tree was refused:"
  echo "$out"
  exit 1
fi

# file | line appended (as line 1 of a new file, or after the file's lines) | the report
cases=(
  "src/system/common/pane.h|#include <unistd.h>|system code includes a non-standard header"
  "src/system/device/radio_control.cpp|#include <sys/ioctl.h>|system code includes a non-standard header"
  "src/system/shell/main_window.cpp|#include <QWidget>|system code includes a non-standard header"
  "src/system/bridge/bridge_pumps.cpp|#ifdef __linux__|system code has a preprocessor conditional"
  "src/system/update/module_link.cpp|  #  if DEBUG|system code has a preprocessor conditional"
  "src/system/shell/main_window.cpp|#include \"platform/linux/linux_devices.h\"|system code includes a platform internal"
  "src/system/shell/commands.cpp|#include \"platform/channel/channel.h\"|system code includes a platform internal"
  "src/system/update/module_link.cpp|#include \"platform/core/serial_port.h\"|system code includes a platform internal"
  "src/system/update/firmware_download.cpp|#include \"platform/settings.h\"|system code includes a platform internal"
  "src/system/device/device_io.cpp|#include \"platform/../../core/settings.h\"|system code includes a platform internal"
  "resources/resources.cpp|#include \"platform/core/settings.h\"|program resources include a platform internal"
  "src/platform/include/platform/comm.h|#include \"platform/core/handles.h\"|platform public header includes a platform internal"
  "src/system/update/module_link.cpp|#include \"bridge/bridge_ports.h\"|update includes bridge"
  "src/system/bridge/bridge_pumps.cpp|#include \"update/image_set.h\"|bridge includes update"
  "src/platform/ui/qt/qt_renderer.cpp|#include \"resources/resource_ids.h\"|platform includes a program header"
  "src/platform/core/comm.cpp|#include \"common/trace.h\"|platform includes a program header"
  "src/platform/core/comm.cpp|#include \"platform/linux/parmrk.h\"|platform core includes a backend"
  "src/platform/include/platform/threads.h|#include \"platform/ui/qt/qt_renderer.h\"|platform core includes a backend"
  "src/platform/channel/channel.cpp|#include \"platform/ui/console/console.h\"|platform core includes a backend"
  "src/platform/linux/serial_port.cpp|#include \"platform/test/test_internal.h\"|linux backend includes the test platform"
  "src/platform/test/serial_port.cpp|#include \"platform/linux/parmrk.h\"|test platform includes a linux backend"
  "src/platform/linux/serial_port.cpp|#include <QObject>|Qt header outside ui/qt"
  "station/station.cpp|#include \"platform/settings.h\"|station includes the program or the simulator"
  "station/station.cpp|#include \"sim/pty.h\"|station includes the program or the simulator"
  "src/system/shell/main_window.cpp|#include \"station/station.h\"|the program or the simulator includes the station"
)

failures=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line what <<<"$c"
  n=$((n + 1))
  tree="$work/case$n"
  clean_tree "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  touch "$tree/$file"
  printf '%s\n' "$line" >>"$tree/$file"
  lineno=$(wc -l <"$tree/$file")
  expected="$file:$lineno: $what: $line"
  if out=$("$check" "$tree" 2>&1); then
    echo "FAIL: $file: \"$line\" passed the check"
    failures=$((failures + 1))
  elif ! grep -qxF "$expected" <<<"$out"; then
    echo "FAIL: $file: \"$line\": expected \"$expected\", got:"
    echo "$out"
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "$failures of $n breaches not reported as expected"
  exit 1
fi
echo "clean tree passes; $n breaches reported with file and line"
