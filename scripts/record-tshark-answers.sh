#!/usr/bin/env bash
# Records afresh tshark's answers about the committed captures that the tests
# keep in tests/captures/tshark/ (tests/captures/README.md): empties the folder,
# so answers about captures that changed or went do not stay, builds the tests
# in BUILD (default build-asan, made by scripts/test.sh) and runs them with
# MF_TSHARK_ANSWERS=record. Review and commit the folder afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
[ -f "$build/CMakeCache.txt" ] || { echo "no configured build folder $build (bash scripts/test.sh makes build-asan)"; exit 1; }
cmake --build "$build" -j "${JOBS:-$(nproc)}"
rm -rf tests/captures/tshark
# The pytest suites ask tshark directly, not through the tests' support.
MF_TSHARK_ANSWERS=record ctest --test-dir "$build" -LE e2e -j "${JOBS:-$(nproc)}" --timeout 600 --output-on-failure
# Every answer names the capture it is about: it must be a committed one.
grep -h '^# ' tests/captures/tshark/* | cut -c3- | sort -u | while read -r capture; do
    git ls-files --error-unmatch "$capture" > /dev/null 2>&1 || echo "answer about an uncommitted file: $capture"
done
echo "$(ls tests/captures/tshark | wc -l) answers in tests/captures/tshark"
