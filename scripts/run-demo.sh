#!/usr/bin/env bash
# Builds both programs (Release, in build-release/) and prints the version.
# Capture and decoding are not built yet; once they are, this runs the agent on
# a bundled capture and prints the decoded events.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMF_TESTS=OFF -DMF_BENCH=OFF > /dev/null
cmake --build build-release --target marrowfin marrowfin-rhel6
./build-release/src/marrowfin --version
