#!/usr/bin/env bash
# Shows the host daemon at work without touching this machine: it runs in
# private mount and network namespaces, where /var/run is a fresh tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
korlan="$PWD/build/release/korlan"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the sandbox needs root (namespaces and a private /run)" >&2
  exit 1
fi

exec unshare --mount --net --propagation private -- bash -s "$korlan" <<'SANDBOX'
set -euo pipefail
korlan="$1"
sock=/var/run/korlan/daemon.sock
mount -t tmpfs tmpfs /run
log=$(mktemp)

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "start the host daemon: $korlan korlandaemon"
"$korlan" korlandaemon >"$log" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
ls -l "$sock"

step "GET /api/test/ over the daemon socket"
curl -sS -i --unix-socket "$sock" http://localhost/api/test/

step "two requests on one kept-alive connection"
curl -sS --unix-socket "$sock" http://localhost/first http://localhost/second

step "stop it with SIGTERM"
kill -TERM "$daemon"
wait "$daemon" && echo "exit status 0"
echo "--- what the daemon printed:"
cat "$log"
[ -e "$sock" ] || echo "--- the socket file is gone"
SANDBOX
