#!/usr/bin/env bash
# scripts/check-links on a small page: links that resolve pass, and each kind of
# broken link is reported with its page and line and fails the check.
set -euo pipefail
check=${1:?usage: check_links_test.sh PATH/TO/check-links}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs/img"
touch "$work/docs/img/shot.png" "$work/README.md" "$work/docs/other.md"

# Every form that must pass: relative to the page's own folder, with an anchor,
# with a title, a folder, a reference definition, another site, a same-page anchor.
cat >"$work/docs/page.md" <<'PAGE'
See [the other page](other.md#settings), ![a shot](img/shot.png "title"),
[up](../README.md), [the folder](img), [a site](https://example.org/x.md),
[here](#top) and [mail](mailto:someone@example.org).

[ref]: other.md
PAGE
if ! out=$("$check" "$work/docs/page.md" 2>&1); then
  echo "FAIL: a page whose links resolve was refused:"
  echo "$out"
  exit 1
fi

# line appended to the page | the target reported
cases=(
  "[gone](missing.md)|missing.md"
  "[gone](img/missing.png#x)|img/missing.png"
  "![gone](shot.png)|shot.png"
  "[ref2]: ../nope.md|../nope.md"
)
for row in "${cases[@]}"; do
  IFS='|' read -r line target <<<"$row"
  cp "$work/docs/page.md" "$work/docs/broken.md"
  echo "$line" >>"$work/docs/broken.md"
  at=$(wc -l <"$work/docs/broken.md")
  if out=$("$check" "$work/docs/broken.md" 2>&1); then
    echo "FAIL: '$line' passed"
    exit 1
  fi
  if [[ $out != *"broken.md:$at: $target"* ]]; then
    echo "FAIL: '$line' reported as: $out"
    exit 1
  fi
done
echo "check-links: all cases as expected"
