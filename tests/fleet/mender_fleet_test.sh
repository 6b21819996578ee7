#!/usr/bin/env bash
# The fleet path end to end: an artifact made by make-radio-artifact, installed
# with `mender install` in standalone mode (a private configuration, data
# folder and device type) through the duplink-radio update module, against the
# simulated handheld. One row per outcome a fleet's operator must tell apart.
#
#   mender_fleet_test.sh DUPLINK Q731_SIM MODULE MAKE_RADIO_ARTIFACT IMAGES_DIR
#
# Mender reads its modules from /usr/share/mender/modules/v3 and its artifact
# record from /etc/mender, neither of which it lets a configuration move. The
# test runs mender in a mount namespace of its own where a private folder is
# mounted over each, so nothing on the machine changes; where MODULE is the
# installed module (a package's test root), that folder is left as it is.
# Without mender, mender-artifact or a mount namespace the test is skipped (77).
set -uo pipefail
# Absolute: mender runs the module in a folder of its own.
abs() { if [[ $1 == */* ]]; then readlink -f "$1"; else echo "$1"; fi; }
duplink=$(abs "$1") sim=$(abs "$2") module=$(abs "$3") make_artifact=$(abs "$4") images=$(abs "$5")
modules_dir=/usr/share/mender/modules/v3

skip() {
  echo "SKIPPED: $*"
  exit 77
}
command -v mender >/dev/null || skip "mender (mender-client) is not installed"
command -v mender-artifact >/dev/null || skip "mender-artifact is not installed"
command -v openssl >/dev/null || skip "openssl (the command) is not installed"
ns=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
"${ns[@]}" true 2>/dev/null || skip "no mount namespace to give mender a private configuration in"

tmp=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# A private runtime folder: duplink's single-instance claim is per user, and
# another copy of this user's (another test) must not answer for this one.
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export DUPLINK="$duplink"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$tmp/modules" "$tmp/etc-mender"
cp "$module" "$tmp/modules/duplink-radio"
echo "artifact_name=factory" >"$tmp/etc-mender/artifact_info"
mounts="mount --bind '$tmp/etc-mender' /etc/mender"
if [ "$(readlink -f "$module")" != "$modules_dir/duplink-radio" ]; then
  [ -d "$modules_dir" ] || skip "$modules_dir is missing (mender-client not installed?)"
  mounts="$mounts && mount --bind '$tmp/modules' '$modules_dir'"
fi
# The sh -c strings run in the namespace.
# shellcheck disable=SC2016
mender_in_ns() { "${ns[@]}" sh -c "$mounts"' && exec mender --no-syslog -c /etc/mender/mender.conf -b /nonexistent "$@"' mender "$@"; }

# The artifacts: the images as they are, and one whose firmware was damaged
# after its meta-data was written (what a broken download would bring).
"$make_artifact" --name radio-fw-1 --device-type q731 --output "$tmp/fw.mender" "$images" ||
  { echo "FAIL: make-radio-artifact could not build the artifact" >&2; exit 1; }
mkdir "$tmp/damaged"
cp "$images"/*.bin "$tmp/damaged/"
{
  sep="{"
  for image in boot1.bin boot2.bin file_size.bin firmware.bin; do
    printf '%s"%s": "%s %s"' "$sep" "$image" "$(stat -c %s "$images/$image")" "$(sha256sum "$images/$image" | cut -c1-64)"
    sep=", "
  done
  echo "}"
} >"$tmp/damaged.json"
printf '\x01' | dd of="$tmp/damaged/firmware.bin" bs=1 seek=1000000 conv=notrunc status=none
mender-artifact write module-image -T duplink-radio -n radio-fw-damaged -t q731 -m "$tmp/damaged.json" \
  -f "$tmp/damaged/boot1.bin" -f "$tmp/damaged/boot2.bin" -f "$tmp/damaged/file_size.bin" \
  -f "$tmp/damaged/firmware.bin" -o "$tmp/damaged.mender" >/dev/null

# A signed set (docs/images.md): the images with their manifest, signed with
# the vendor's key, whose public half the device's [images] keys holds; and the
# same set signed with a key the device does not know.
mkdir -p "$tmp/keys" "$tmp/signed" "$tmp/forged"
if ! openssl genpkey -algorithm ed25519 -out "$tmp/vendor-key.pem" 2>/dev/null ||
  ! openssl pkey -in "$tmp/vendor-key.pem" -pubout -out "$tmp/keys/vendor.pem" ||
  ! openssl genpkey -algorithm ed25519 -out "$tmp/other-key.pem" 2>/dev/null; then
  echo "FAIL: openssl could not make the keys" >&2
  exit 1
fi
for set in signed forged; do
  cp "$images"/boot1.bin "$images"/boot2.bin "$images"/file_size.bin "$images"/firmware.bin "$tmp/$set/"
  {
    echo 'version = "fleet 1"'
    for image in boot1.bin boot2.bin file_size.bin firmware.bin; do
      printf '\n[[image]]\nfile = "%s"\nlength = %s\nsha256 = "%s"\n' "$image" "$(stat -c %s "$images/$image")" \
        "$(sha256sum "$images/$image" | cut -c1-64)"
    done
  } >"$tmp/$set/manifest.toml"
  key="$tmp/vendor-key.pem"
  [ "$set" = signed ] || key="$tmp/other-key.pem"
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$tmp/$set/manifest.toml" -out "$tmp/$set/manifest.toml.sig"
  "$make_artifact" --name "radio-fw-$set" --device-type q731 --output "$tmp/$set.mender" "$tmp/$set" ||
    { echo "FAIL: make-radio-artifact could not build the $set artifact" >&2; exit 1; }
done

# Whether the simulator's report says the radio interface is suspended (grep:
# a package's test root has no JSON tool).
suspended_in() { grep -o '"radio_suspended": *[a-z]*' "$1" | sed 's/.*: *//'; }

# name | simulator switches | artifact | mender's time limit for the module (s) | mender's status |
# recorded artifact | in mender's log | module received the whole firmware (- either way) |
# the device's settings ask for a signed set (keys) or not (-)
cases=(
  "accepted||fw|0|0|radio-fw-1|the radio module accepted the firmware|yes"
  "refused|--bad-checksum|fw|0|1|radio-fw-1_INCONSISTENT|refused (duplink status 20): Update failed: |-"
  "gone line|--hang-up-at 14:300|fw|0|1|radio-fw-1_INCONSISTENT|went-away (duplink status 22): Update failed: |no"
  "damaged download||damaged|0|1|radio-fw-damaged_INCONSISTENT|firmware.bin has SHA-256|no"
  "stopped by mender's time limit|--pace 115200|fw|15|1|radio-fw-1_INCONSISTENT|interrupted (duplink status 28): Update failed: interrupted|no"
  "signed set||signed|0|0|radio-fw-signed|the radio module accepted the firmware|yes|keys"
  "signed by another key||forged|0|1|radio-fw-forged_INCONSISTENT|(duplink status 2): duplink: |no|keys"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name switches artifact limit want_status want_artifact want_log want_received keys <<<"$row"
  dir="$tmp/case-${name// /-}"
  failures_before=$failures
  mkdir -p "$dir/data"
  echo "device_type=q731" >"$dir/data/device_type"
  # 0: mender's own limit (hours), far beyond any update here.
  if [ "$limit" -gt 0 ]; then
    echo "{\"ModuleTimeoutSeconds\": $limit}" >"$tmp/etc-mender/mender.conf"
  else
    echo '{}' >"$tmp/etc-mender/mender.conf"
  fi

  # shellcheck disable=SC2086 # the switches are words
  coproc SIM { exec "$sim" --dir "$dir/hh" $switches 2>"$dir/sim.err"; }
  # shellcheck disable=SC2153 # coproc sets SIM_PID
  sim_pid=$SIM_PID
  if ! read -r -t 30 ready <&"${SIM[0]}" || [[ $ready != ready\ * ]]; then
    fail "$name: q731-sim did not start: $(cat "$dir/sim.err")"
    continue
  fi
  # A fleet device is not restarted by the update (README): the engine decides
  # when the device restarts, so the radio interface must come back without one.
  platform=${ready#ready }
  sed -i 's/^method = "simulated"$/method = "refuse"/' "$platform"
  # The simulator's settings end with their [images] table.
  [ "$keys" != keys ] || echo "keys = \"$tmp/keys\"" >>"$platform"
  status=0
  DUPLINK_PLATFORM="$platform" mender_in_ns -d "$dir/data" -L "$dir/mender.log" \
    install "$tmp/$artifact.mender" >"$dir/mender.out" 2>&1 || status=$?
  recorded=$(mender_in_ns -d "$dir/data" show-artifact 2>/dev/null)
  kill -TERM "$sim_pid"
  wait "$sim_pid" 2>/dev/null
  sim_pid=""

  [ "$status" = "$want_status" ] || fail "$name: mender install ended with $status, not $want_status"
  [ "$recorded" = "$want_artifact" ] || fail "$name: mender records \"$recorded\", not \"$want_artifact\""
  grep -qF -- "$want_log" "$dir/mender.log" ||
    fail "$name: mender's log does not say \"$want_log\": $(grep -F duplink "$dir/mender.log" | tail -n 5)"
  # The radio interface is never left suspended: given back after a failure,
  # and after a success on a device that is not restarted.
  suspended=$(suspended_in "$dir/hh/report.json")
  [ "$suspended" = false ] || fail "$name: the radio interface was left suspended (report: \"$suspended\")"
  received=no
  cmp -s "$dir/hh/received/firmware.bin" "$images/firmware.bin" && received=yes
  [ "$want_received" = - ] || [ "$received" = "$want_received" ] ||
    fail "$name: the module received the whole firmware: $received"
  if ((failures > failures_before)); then
    echo "--- $name: mender's output" >&2
    cat "$dir/mender.out" "$dir/mender.log" >&2
  fi
done

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "fleet: all cases pass"
