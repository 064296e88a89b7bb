#!/usr/bin/env bash
# Writes the golden event dumps of tests/handlers/golden/ anew from the captures; review the
# difference (git diff) before committing it.
#   tests/handlers/update_golden.sh [BUILD_DIR]   (default: build-asan)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-asan}
cmake --build "$BUILD" --target test_handlers
MF_UPDATE_GOLDEN=1 "$BUILD/tests/test_handlers" --gtest_filter='*ReviewedDump*'
git -C "$ROOT" diff --stat -- tests/handlers/golden
