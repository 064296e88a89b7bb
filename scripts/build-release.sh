#!/usr/bin/env bash
# Builds the Release programs (marrowfin, marrowfin-rhel6) in DIR (default
# build-release/), as users and the benchmarks build them.
#
#   bash scripts/build-release.sh [--pgo] [DIR]
#
# --pgo first builds a counting copy in DIR/pgo-train, runs it on the
# repository's own captures as a user runs the agent (events to a local
# collector and, decrypted TLS included, to stdout; one and four processing
# threads), then builds DIR laid out by those counts (kept in
# DIR/pgo-profile). When the training cannot run, DIR is a plain Release
# build.
# MF_RELEASE_BUILD overrides the build command (e.g. /work/bin/mf-build).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

pgo=0
dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --pgo) pgo=1; shift ;;
        -h|--help) sed -n '2,13p' "$0" | cut -c3-; exit 0 ;;
        -*) echo "build-release.sh: unknown option: $1" >&2; exit 2 ;;
        *) [ -z "$dir" ] || { echo "build-release.sh: one build folder only" >&2; exit 2; }; dir=$1; shift ;;
    esac
done
dir=$(realpath -m -- "${dir:-build-release}")
build() {  # folder target...
    local folder=$1; shift
    if [ -n "${MF_RELEASE_BUILD:-}" ]; then
        $MF_RELEASE_BUILD "$folder" --target "$@"
    else
        cmake --build "$folder" --target "$@"
    fi
}
configure() {  # folder options...
    local folder=$1; shift
    cmake -S "$SRC" -B "$folder" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DMF_TESTS=OFF -DMF_BENCH=OFF "$@"
}

plain() {
    configure "$dir" -DMF_PGO= -DMF_LTO=OFF
    build "$dir" marrowfin marrowfin-rhel6
}
[ "$pgo" = 1 ] || { plain; exit 0; }

train=$dir/pgo-train
profile=$dir/pgo-profile
# The training build counts, it is not optimised across objects: that would
# only slow it down, and the counts are per source function either way.
if ! { configure "$train" -DMF_PGO=generate -DMF_PGO_DIR="$profile" -DMF_LTO=OFF &&
        build "$train" marrowfin marrowfin-rhel6; }; then
    echo "build-release.sh: the training build failed; plain Release" >&2
    plain
    exit 0
fi

# train_runs: every capture at one and four threads to a local collector, the
# TLS servers' keys in the store, then the demo to stdout as run-demo.sh shows it.
train_runs() (
    work=$(mktemp -d /tmp/marrowfin-train.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    app=$work/addon/etc/apps/marrowfin_ta
    cmake --install "$train" --prefix "$app" --component addon > /dev/null
    exe=$(find "$app" -path '*/bin/marrowfin' -type f | head -1)
    mkdir -p "$app/local"
    ROOT=$SRC WORK=$work BUILD=""
    # shellcheck source=bench/agent_bench.sh
    source "$SRC/bench/agent_bench.sh"
    printf '[marrowfin]\nport = %s\n' "$(free_port)" > "$app/local/marrowfin.conf"
    "$exe" --addsslkey demo "$SRC/tests/captures/demo-tls.key" > /dev/null
    "$exe" --addsslkey tls "$SRC/tests/captures/tls.key" > /dev/null
    port=$(free_port)
    sink_start "$port" flow,http,dns
    for capture in "$SRC"/tests/captures/*.pcap "$SRC"/tests/dpi/captures/*.pcap; do
        for threads in 1 4; do
            "$exe" -r "$capture" -b 10737418240 --processingThreads "$threads" -s "127.0.0.1:$port" > /dev/null 2>&1 || true
        done
    done
    sink_stop > /dev/null
    MF_DEMO_BUILD_DIR=$train bash "$SRC/scripts/run-demo.sh" --no-build > /dev/null 2>&1
)
# A counting program unchanged since the last training keeps its profile.
if [ ! -e "$profile/trained" ] || [ "$train/src/marrowfin" -nt "$profile/trained" ]; then
    rm -rf "$profile"
    if ! train_runs || [ -z "$(find "$profile" -name '*.gcda' -print -quit 2> /dev/null)" ]; then
        echo "build-release.sh: the training runs did not leave a profile; plain Release" >&2
        rm -rf "$profile"
        plain
        exit 0
    fi
    touch "$profile/trained"
fi
configure "$dir" -DMF_PGO=use -DMF_PGO_DIR="$profile" -DMF_LTO=ON
build "$dir" marrowfin marrowfin-rhel6
