#!/usr/bin/env bash
# Fails when a tracked C/C++ file differs from what clang-format (.clang-format
# at the top of the tree) would make of it. Fuzz corpora and captures are data.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' ':!:fuzz/corpus/**' ':!:tests/**/captures/**' |
    xargs -0 -r -n 50 -P "${JOBS:-$(nproc)}" clang-format --dry-run -Werror
