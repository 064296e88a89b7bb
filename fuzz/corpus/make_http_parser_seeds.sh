#!/usr/bin/env bash
# Seeds of http_parser_fuzz from the HTTP capture fixtures (tests/http/): each
# TCP stream's bytes per direction as tshark follows them (at most 16 KB),
# behind the target's option byte (1 request, 0 response; 0x10 for the
# answers to HEAD) and its split byte.
set -eu  # no pipefail: head ends the pipe of a long stream early
cd "$(dirname "$0")/../.."
out=fuzz/corpus/http_parser_fuzz
rm -rf "$out"
mkdir -p "$out"
for cap in tests/http/http_nginx.pcap tests/http/http_python.pcap; do
    name=$(basename "$cap" .pcap)
    n=$(tshark -r "$cap" -T fields -e tcp.stream 2> /dev/null | sort -un | tail -1)
    for s in $(seq 0 "$n"); do
        follow=$(tshark -r "$cap" -q -z "follow,tcp,raw,$s" 2> /dev/null)
        head_req=$(printf '%s\n' "$follow" | grep -c '^48454144' || true)  # "HEAD"
        for dir in 0 1; do
            if [ $dir = 0 ]; then opt=01; lines=$(printf '%s\n' "$follow" | grep -E '^[0-9a-f]+$' || true)
            else opt=$([ "$head_req" -gt 0 ] && echo 10 || echo 00)
                lines=$(printf '%s\n' "$follow" | grep -P '^\t[0-9a-f]+$' | tr -d '\t' || true); fi
            { printf "\\x$opt\\x$(printf %02x $((s * 7 + dir)))"; printf '%s' "$lines" | tr -d '\n' | xxd -r -p; } |
                head -c 16384 > "$out/$name-$s-$dir"
        done
    done
done
ls "$out" | wc -l
