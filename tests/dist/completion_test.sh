#!/usr/bin/env bash
# The bash completions of duplink and duplink-station (dist/completion/duplink,
# dist/completion/duplink-station) as a shell uses them: each file is what
# bash-completion loads for its program's name, the completion function is
# called with the words typed so far, against the real program, and what it
# offers is compared with what a user must be offered.
#   completion_test.sh COMPLETION_DIR DUPLINK DUPLINK_STATION
set -uo pipefail
completions=$1
duplink=$2
station=$3
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/images.d" "$tmp/imports.d"
touch "$tmp/platform.toml" "$tmp/plain" "$tmp/line-1.toml"
# No running copy may answer the name checks below.
export XDG_RUNTIME_DIR="$tmp"

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each program's own file completes that program (duplink's also duplink-gui,
# the same program with its window) and no other.
completes() (
  # shellcheck source=/dev/null
  source "$1"
  complete -p "$2" >/dev/null 2>&1
)
for row in "duplink duplink yes" "duplink duplink-gui yes" "duplink duplink-station no" \
  "duplink-station duplink-station yes" "duplink-station duplink no"; do
  read -r file program want <<<"$row"
  got=no
  completes "$completions/$file" "$program" && got=yes
  [ "$got" = "$want" ] || fail "the completion file $file completes $program: $got"
done
# shellcheck source=/dev/null
source "$completions/duplink"
# shellcheck source=/dev/null
source "$completions/duplink-station"

# Offers of PROGRAM's completion FUNCTION for the words typed so far (the last
# one is the word being completed).
offers_of() {
  local program=$1 function=$2
  shift 2
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
offers() { offers_of "$duplink" _duplink "$@"; }

# duplink: words typed | what must be offered (all of it) | what must not be
cases=(
  "--|--platform --images --display --trace --trace-bytes --yes --command --version --help|IDM_EXIT"
  "--tr|--trace --trace-bytes|--platform"
  "--command IDM_BR|IDM_BRIDGE_CLOSE IDM_BRIDGE_OPEN|IDM_EXIT"
  "--command IDM_LOG_|IDM_LOG_NONE IDM_LOG_PEER_TO_FF IDM_LOG_FF_TO_PEER IDM_LOG_BOTH|IDM_PEER_BT"
  "--command |IDOK IDM_EXIT IDM_UPDATE IDM_RIL_RESUME IDM_REBOOT|--platform"
  "--display |qt console|--yes"
  "--images $tmp/im|$tmp/images.d $tmp/imports.d|$tmp/plain"
  "--platform $tmp/pl|$tmp/platform.toml $tmp/plain|"
)
# duplink-station: the same; none of duplink's options
station_cases=(
  "--|--once --duplink --help|--platform --update --images --command"
  "$tmp/|$tmp/platform.toml $tmp/line-1.toml $tmp/images.d|$tmp/plain"
  "--duplink $tmp/pl|$tmp/plain $tmp/platform.toml|"
)
check() {
  local program=$1 function=$2 row=$3 typed want refuse got words
  IFS='|' read -r typed want refuse <<<"$row"
  read -ra words <<<"$typed"
  [[ $typed == *" " ]] && words+=("")
  got=$(offers_of "$program" "$function" "${words[@]}")
  for w in $want; do
    grep -qxF -- "$w" <<<"$got" ||
      fail "'$(basename "$program") $typed' does not offer $w (offers: $(tr '\n' ' ' <<<"$got"))"
  done
  for w in $refuse; do
    grep -qxF -- "$w" <<<"$got" && fail "'$(basename "$program") $typed' offers $w"
  done
}
for row in "${cases[@]}"; do check "$duplink" _duplink "$row"; done
for row in "${station_cases[@]}"; do check "$station" _duplink_station "$row"; done

# Every command name offered is one the program takes: with no copy running,
# a known name ends with status 3 (no running copy answered), an unknown one with 2.
# The names are those of the README's table of commands, no more and no fewer.
names=$(offers --command "")
documented="IDM_ABOUT IDM_BRIDGE_CLOSE IDM_BRIDGE_OPEN IDM_EXIT IDM_LOG_BOTH IDM_LOG_FF_TO_PEER IDM_LOG_NONE
IDM_LOG_PEER_TO_FF IDM_MODULE_RESET IDM_PEER_BT IDM_PEER_IR IDM_PEER_IRDA IDM_REBOOT IDM_RIL_RESUME IDM_RIL_SUSPEND
IDM_UPDATE IDM_UPDATE_GO IDOK"
words_of() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | tr '\n' ' '; }
[ "$(words_of "$names")" = "$(words_of "$documented")" ] ||
  fail "the command names offered are $(words_of "$names"), not those of the README"
for name in $names; do
  status=0
  "$duplink" --command "$name" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 3 ] || fail "--command $name (offered) ends with status $status, not 3"
done

# A program that is not on PATH under the typed name is still asked.
(cd "$(dirname "$duplink")" && COMP_WORDS=("./$(basename "$duplink")" --ver) COMP_CWORD=1 && _duplink &&
  [ "${COMPREPLY[*]}" = "--version" ]) || fail "'./duplink --ver' does not complete to --version"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "completion: all cases pass"
