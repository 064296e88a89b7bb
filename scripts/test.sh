#!/usr/bin/env bash
# Builds everything and runs every test: checks the formatting, builds one clang
# tree with AddressSanitizer+UndefinedBehaviorSanitizer that runs the whole
# suite and also gives the fuzz targets, builds the tests of threaded code with
# ThreadSanitizer beside the ASan tests and runs them, and runs the fuzz targets
# on a fixed total time budget. Exits non-zero on any failure. Logs stay inside
# the build folders. docs/architecture.md says what keeps it short.
#
# Environment: JOBS (default: all cores), FUZZ_TOTAL_SECONDS (wall time for all
# fuzz targets together, default 90), FUZZ_MIN_SECONDS (the least any one target
# runs, default 10), MF_CHECK_FORMAT=0 skips the format check.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# Lets ccache reuse objects compiled in another checkout of the tree: paths
# under the tree are hashed relative to it, and the build folder is not hashed.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Precompiled headers (MF_PCH): ccache reuses objects compiled against one only
# when told to overlook the header's definitions and time stamp, and to hash
# the header's sum without the build folder's name (cmake/Precompiled.cmake).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
export CCACHE_PCH_EXTSUM=${CCACHE_PCH_EXTSUM:-1}
JOBS=${JOBS:-$(nproc)}
FUZZ_TOTAL_SECONDS=${FUZZ_TOTAL_SECONDS:-90}
FUZZ_MIN_SECONDS=${FUZZ_MIN_SECONDS:-10}
MF_CHECK_FORMAT=${MF_CHECK_FORMAT:-1}

bash scripts/install-deps.sh
# Each phase says when it starts, so a slow CI run shows where its time went.
phase() { echo "== $* (at ${SECONDS}s)"; }

if [ "$MF_CHECK_FORMAT" = 1 ]; then
    phase "format (clang-format --dry-run; MF_CHECK_FORMAT=0 skips)"
    JOBS=$JOBS bash scripts/check-format.sh || { echo "format with: clang-format -i FILE"; exit 1; }
fi

configure() {  # dir, extra cmake args...
    local dir=$ROOT/$1; shift
    mkdir -p "$dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja -Wno-dev "$@" > "$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; return 1; }
}
# Files are compiled in batches (docs/architecture.md) against precompiled
# outside headers: most of the tests' compile time is the shared headers, which
# are then parsed once. lld links the large sanitized programs several times
# faster than ld.
COMMON=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DMF_PCH=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

phase "ASan+UBSan build (clang): all programs, tests, benchmarks and fuzz targets"
# The compilers are named on the command line: CMake starts the folder afresh
# when an earlier configure chose others.
configure build-asan "${COMMON[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DMF_SANITIZE=address,undefined -DMF_FUZZ=ON
cmake --build build-asan -j "$JOBS"
# The ThreadSanitizer tree builds beside the ASan tests: many tests wait on
# timers, sockets and other programs and leave processors idle. Its output
# goes to build-tsan/build.log, shown if it fails.
phase "ASan+UBSan tests, ThreadSanitizer build of the threaded tests beside them"
# clang as well, with the precompiled headers, and unoptimised: the back end
# is most of the compile time, and these tests wait on each other more than
# they compute (on 2 cores the build took 216 CPU s where g++ -O1 took 561,
# and the tests 64 s where they took 88).
configure build-tsan "${COMMON[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=-O0 -DCMAKE_CXX_FLAGS=-O0 \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DMF_SANITIZE=thread -DMF_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target threads_tests > build-tsan/build.log 2>&1 &
tsan_build=$!
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan_status=0
# One entry more than processors: most entries spend about half their time
# waiting on timers, sockets and helper programs (on 2 cores, 3 at once took
# 6:36 where 2 took 7:35).
(cd build-asan && ctest --output-on-failure -j $((JOBS + 1)) --timeout 600) || asan_status=$?
phase "ASan+UBSan tests done (status $asan_status), waiting for the ThreadSanitizer build"
tsan_status=0
wait "$tsan_build" || tsan_status=$?
if ((tsan_status)); then
    echo "ThreadSanitizer build failed (build-tsan/build.log):"; tail -100 build-tsan/build.log
fi
((asan_status == 0 && tsan_status == 0)) || exit 1

phase "ThreadSanitizer tests"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# TSan's shadow memory layout needs address randomisation off on recent kernels.
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j "$JOBS" --timeout 600)

# The fuzz targets run JOBS at once (each is one process on one core), in
# rounds = ceil(targets / JOBS), each target for
#   seconds = max(FUZZ_MIN_SECONDS, FUZZ_TOTAL_SECONDS / rounds),
# so the phase takes about max(FUZZ_TOTAL_SECONDS, rounds * FUZZ_MIN_SECONDS):
# few targets share the total, many get the minimum each (50 targets on 2
# cores: 25 rounds of 10 s, about 4 minutes). Inputs found go to the build's
# corpus, crashes to build-asan/fuzz/artifacts.
fuzzers=()
for fuzzer in build-asan/fuzz/*_fuzz; do [ -x "$fuzzer" ] && fuzzers+=("$(basename "$fuzzer")"); done
if ((${#fuzzers[@]})); then
    parallel=$((JOBS < ${#fuzzers[@]} ? JOBS : ${#fuzzers[@]}))
    rounds=$(((${#fuzzers[@]} + parallel - 1) / parallel))
    seconds=$((FUZZ_TOTAL_SECONDS / rounds))
    ((seconds >= FUZZ_MIN_SECONDS)) || seconds=$FUZZ_MIN_SECONDS
    phase "fuzz targets: ${#fuzzers[@]}, ${seconds}s each, $parallel at once"
    run_fuzzer() {  # name
        local name=$1 out=$ROOT/build-asan/fuzz
        local corpus=$out/corpus/$name artifacts=$out/artifacts/$name seeds=$ROOT/fuzz/corpus/$name
        mkdir -p "$corpus" "$artifacts" "$out/logs"
        [ -d "$seeds" ] || seeds=""
        if "$out/$name" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
            -artifact_prefix="$artifacts/" "$corpus" $seeds > "$out/logs/$name.log" 2>&1; then
            echo "-- $name"
        else
            echo "-- $name FAILED (inputs in $artifacts)"; tail -50 "$out/logs/$name.log"; return 1
        fi
    }
    export -f run_fuzzer
    export ROOT FUZZ_SECONDS=$seconds
    printf '%s\n' "${fuzzers[@]}" | xargs -P "$parallel" -I{} bash -c 'run_fuzzer "$1"' _ {}
fi
echo "all tests passed in ${SECONDS}s"
