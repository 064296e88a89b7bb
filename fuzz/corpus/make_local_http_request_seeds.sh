#!/usr/bin/env bash
# Seeds of local_http_request_fuzz: the requests curl sends to the local
# interface (the UI's files, paths that try to leave its directory, a login
# with the token, a cross-site form post), recorded by a listener that
# answers nothing.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/local_http_request_fuzz
mkdir -p "$out"
port=18748
token=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
record() {
    local name=$1; shift
    timeout 5 socat -u TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr CREATE:"$out/$name" &
    sleep 0.3
    curl -s -m 1 --path-as-is "$@" >/dev/null || true
    wait || true
}
base=http://127.0.0.1:$port
record get-index "$base/"
record get-script "$base/sub/app.js" -H 'Connection: keep-alive' -H 'Cookie: session=ab; other=1'
record dot-dot "$base/../secret.txt"
record dot-dot-encoded "$base/%2e%2e/%2E%2E/secret.txt?x=%41&y"
record link "$base/link.txt" -H 'Range: bytes=0-3'
record link-dir "$base/up/secret.txt"
record sibling "$base//../uix/secret.txt"
record login "$base/login" -d "token=$token"
record login-bearer "$base/login" -X POST -H "Authorization: Bearer $token" -H 'Origin: http://127.0.0.1:18748'
record cross-site "$base/logout" -X POST -H 'Origin: http://evil.example' -d 'a=b'
record rebinding "$base/index.html" -H 'Host: attacker.example'
record chunked "$base/login" -H 'Transfer-Encoding: chunked' -d "token=$token"
