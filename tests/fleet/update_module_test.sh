#!/usr/bin/env bash
# The duplink-radio update module called as the Mender client calls it
# (`duplink-radio ArtifactInstall FILES_DIR`, in a process group of its own),
# without the client: the payload's files it must refuse before duplink runs,
# and the module's group stopped mid-update, after which no duplink may go on
# flashing by itself.
#
#   update_module_test.sh DUPLINK Q731_SIM MODULE IMAGES_DIR
set -uo pipefail
abs() { if [[ $1 == */* ]]; then readlink -f "$1"; else echo "$1"; fi; }
duplink=$(abs "$1") sim=$(abs "$2") module=$(abs "$3") images=$(abs "$4")

[ -f "$images/firmware.bin" ] || { echo "FAIL: no images in $images" >&2; exit 1; }
tmp=$(mktemp -d)
sim_pid="" duplink_pid=""
cleanup() {
  [ -n "$duplink_pid" ] && kill -KILL "$duplink_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A module folder as the client leaves it after Download: the images in files/,
# the meta-data with each one's length and SHA-256 in header/.
make_folder() {
  mkdir -p "$1/files" "$1/header"
  cp "$images"/boot1.bin "$images"/boot2.bin "$images"/file_size.bin "$images"/firmware.bin "$1/files/"
  {
    sep="{"
    for image in boot1.bin boot2.bin file_size.bin firmware.bin; do
      printf '%s"%s": "%s %s"' "$sep" "$image" "$(stat -c %s "$images/$image")" "$(sha256sum "$images/$image" | cut -c1-64)"
      sep=", "
    done
    echo "}"
  } >"$1/header/meta-data"
}

# Whether a process is gone (or only a zombie nobody has collected yet).
gone() { [ ! -e "/proc/$1" ] || grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# --- Refused before duplink runs: a stand-in duplink leaves a mark if it is run.
cat >"$tmp/stand-in" <<EOF
#!/bin/sh
touch "$tmp/duplink-ran"
EOF
chmod +x "$tmp/stand-in"
echo '[update]' >"$tmp/platform.toml"

# name | how the folder is spoilt | in the module's standard error
refused=(
  "meta-data a FIFO|rm header/meta-data && mkfifo header/meta-data|is not a regular file"
  "meta-data a link to /dev/zero|rm header/meta-data && ln -s /dev/zero header/meta-data|is not a regular file"
  "meta-data too large|printf '%070000d' 0 >>header/meta-data|is larger than 65536 bytes"
  "meta-data missing|rm header/meta-data|the artifact has no meta-data"
  "module folder not writable|: >tmp|cannot be written, so duplink was not run"
)
for row in "${refused[@]}"; do
  IFS='|' read -r name spoil want <<<"$row"
  dir="$tmp/refused-${name// /-}"
  make_folder "$dir"
  (cd "$dir" && eval "$spoil") || { fail "$name: the fixture could not be made"; continue; }
  rm -f "$tmp/duplink-ran"
  status=0
  # The guard only turns a hang into a failure; a sound module ends at once.
  DUPLINK="$tmp/stand-in" DUPLINK_PLATFORM="$tmp/platform.toml" \
    timeout 120 "$module" ArtifactInstall "$dir" </dev/null >"$dir.out" 2>"$dir.err" || status=$?
  [ "$status" = 1 ] || fail "$name: the module ended with $status, not 1: $(cat "$dir.err")"
  grep -qF -- "$want" "$dir.err" || fail "$name: the module does not say \"$want\": $(cat "$dir.err")"
  ! grep -q 'duplink status' "$dir.err" || fail "$name: the module blames duplink, which never ran: $(cat "$dir.err")"
  [ ! -e "$tmp/duplink-ran" ] || fail "$name: duplink was run"
done

# --- The module's process group stopped mid-update. With SIGTERM the module
# reports the interrupted update and how far the radio module got; with
# SIGKILL it can say nothing, but duplink must still end.
# name | signal to the group | in the module's standard error, twice (- nothing asked)
stopped=(
  "group terminated|TERM|interrupted (duplink status 28)|the radio module received firmware block"
  "group killed|KILL|-|-"
)
for row in "${stopped[@]}"; do
  IFS='|' read -r name signal want want_too <<<"$row"
  dir="$tmp/stopped-$signal-$RANDOM"
  make_folder "$dir/module"
  coproc SIM { exec "$sim" --dir "$dir/hh" --pace 115200 2>"$dir/sim.err"; }
  # shellcheck disable=SC2153 # coproc sets SIM_PID
  sim_pid=$SIM_PID
  if ! read -r -t 30 ready <&"${SIM[0]}" || [[ $ready != ready\ * ]]; then
    fail "$name: q731-sim did not start: $(cat "$dir/sim.err")"
    continue
  fi
  platform=${ready#ready }
  sed -i 's/^method = "simulated"$/method = "refuse"/' "$platform"
  # setsid: the module leads a process group of its own, as under the client.
  DUPLINK="$duplink" DUPLINK_PLATFORM="$platform" \
    setsid "$module" ArtifactInstall "$dir/module" </dev/null >"$dir/module.out" 2>"$dir/module.err" &
  module_pid=$!
  events="$dir/module/tmp/events.jsonl"
  # Wait for the firmware to be under way: a block event in duplink's events.
  for _ in $(seq 600); do
    grep -q '"event": *"block"' "$events" 2>/dev/null && break
    sleep 0.1
  done
  duplink_pid=$(grep -m1 '"event": *"start"' "$events" 2>/dev/null | sed -n 's/.*"pid": *\([0-9][0-9]*\).*/\1/p')
  if [ -z "$duplink_pid" ] || ! grep -q '"event": *"block"' "$events"; then
    fail "$name: the update never got under way: $(cat "$dir/module.err")"
  else
    kill -"$signal" -- "-$module_pid"
    wait "$module_pid" 2>/dev/null
    for _ in $(seq 600); do
      gone "$duplink_pid" && break
      sleep 0.1
    done
    gone "$duplink_pid" || fail "$name: duplink ($duplink_pid) goes on after the module's group got SIG$signal"
    for w in "$want" "$want_too"; do
      [ "$w" = - ] || grep -qF -- "$w" "$dir/module.err" ||
        fail "$name: the module does not say \"$w\": $(cat "$dir/module.err")"
    done
  fi
  kill -KILL "$duplink_pid" 2>/dev/null
  duplink_pid=""
  kill -TERM "$sim_pid"
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
done

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "update module: all cases pass"
