#!/usr/bin/env bash
# Seeds of failover_log_fuzz: the failover and dead-letter logs that the
# sender's failover tests write (plain and encrypted stores, a log with
# damaged and cut records, the dead-letter files of refused requests),
# encrypted with the target's key material, each behind the option byte:
# whole (0x00) and with its last 16 bytes not yet counted (0x21).
# Usage: make_failover_log_seeds.sh [BUILD_DIR (build-asan)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-asan}
out=$root/fuzz/corpus/failover_log_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MF_FAILOVER_LOG_SEEDS=$work "$build/tests/test_senders" \
    --gtest_filter='Failover.StoresWhileTheCollectorIsAwayAndReplaysInOrder:Failover.StartupRecoveryResumesAndSkipsDamagedRecords:Failover.RefusedRequestsAreSetAsideOrKeptAndTheOthersGoOn' \
    > /dev/null
mkdir -p "$out"
for f in "$work"/*; do
    name=$(basename "$f")
    { printf '\x00'; cat "$f"; } > "$out/$name"
    { printf '\x21'; cat "$f"; } > "$out/$name-uncounted16"
done
ls "$out"
