#!/usr/bin/env bash
# Writes the golden event dumps of tests/golden/ anew: runs the installed program
# on the captures of tests/golden/cases.tsv (all rows, or the one named) and
# writes what it gives. Review the difference (git diff) before committing it.
#   scripts/update-golden.sh [ROW|all]     (BUILD_DIR: the build tree, default build-asan)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-asan}
row=${1:-all}
if [ "$row" != all ] && ! cut -f1 "$ROOT/tests/golden/cases.tsv" | grep -qx -- "$row"; then
    echo "no row $row in tests/golden/cases.tsv" >&2; exit 2
fi
[ "${MF_NO_BUILD:-0}" = 1 ] || cmake --build "$BUILD" --target marrowfin marrowfin-rhel6
filter=()
[ "$row" = all ] || filter=(-k "test_events_equal_the_reviewed_dump[$row]")
work=$(mktemp -d /tmp/mf-golden.XXXXXX)
trap 'rm -rf "$work"' EXIT
MF_UPDATE_GOLDEN=1 MF_BUILD_DIR=$BUILD MF_SOURCE_DIR=$ROOT /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
    --basetemp="$work/pytest" "${filter[@]}" "$ROOT/tests/e2e/test_golden.py"
git -C "$ROOT" status --short -- tests/golden
git -C "$ROOT" diff --stat -- tests/golden
