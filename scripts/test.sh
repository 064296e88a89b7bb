#!/usr/bin/env bash
# Builds everything and runs every test: the ASan+UBSan build runs the whole
# suite, the ThreadSanitizer build runs the tests of threaded code, and each
# fuzz target runs briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# Lets ccache reuse objects compiled in another checkout of the tree.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

bash scripts/install-deps.sh

configure() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -Wno-dev "$@" > "$ROOT/$dir.configure.log" 2>&1 ||
        { cat "$ROOT/$dir.configure.log"; return 1; }
}

echo "== ASan+UBSan build: all programs, tests and benchmarks"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DMF_SANITIZE=address,undefined
cmake --build build-asan -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 600)

echo "== ThreadSanitizer build: threaded code"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DMF_SANITIZE=thread -DMF_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target threads_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# TSan's shadow memory layout needs address randomisation off on recent kernels.
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j "$JOBS" --timeout 600)

echo "== fuzz targets, ${FUZZ_SECONDS}s each"
CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DMF_FUZZ=ON -DMF_TESTS=OFF -DMF_BENCH=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzzers
for fuzzer in build-fuzz/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$ROOT/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$ROOT/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    echo "-- $name"
    "$fuzzer" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds \
        > "$ROOT/build-fuzz/$name.log" 2>&1 || { tail -50 "$ROOT/build-fuzz/$name.log"; exit 1; }
done
echo "all tests passed"
