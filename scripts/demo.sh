#!/usr/bin/env bash
# Shows Korlan at work without touching this machine. The host daemon runs in
# a "host" sandbox (private mount and network namespaces, /var/run a fresh
# tmpfs); the agent runs in a "container" sandbox nested in it, with its own
# namespaces again and the daemon socket bind-mounted at
# /srv/korlan/daemon.sock, as the web console's container sees it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target korlan >/dev/null
korlan="$PWD/build/release/korlan"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the sandboxes need root (namespaces and private mounts)" >&2
  exit 1
fi

exec unshare --mount --net --propagation private -- bash -s "$korlan" <<'HOST'
set -euo pipefail
korlan="$1"
sock=/var/run/korlan/daemon.sock
mount -t tmpfs tmpfs /run
logs=$(mktemp -d)
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "host sandbox: start the daemon ($korlan korlandaemon)"
STTRACE=korlan "$korlan" korlandaemon >"$logs/daemon" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
ls -l "$sock"

step "container sandbox: start the agent on /srv/korlan/daemon.sock"
unshare --mount --net --propagation private -- bash -c '
  mount -t tmpfs tmpfs /srv
  mkdir -p /srv/korlan && touch /srv/korlan/daemon.sock
  mount --bind '"$sock"' /srv/korlan/daemon.sock
  exec "$0" webvirtcloud' "$korlan" >"$logs/agent" 2>&1 &
agent=$!
for _ in $(seq 100); do
  curl -s --unix-socket "$sock" http://localhost/api/webvirtcloud/test/ | grep -q wevirtcloud && break
  sleep 0.05
done

step "host: GET /api/webvirtcloud/test/ on the daemon socket, answered by the agent"
curl -sS -i --unix-socket "$sock" http://localhost/api/webvirtcloud/test/
echo

step "host: GET /api/test/ is the daemon's own"
curl -sS -i --unix-socket "$sock" http://localhost/api/test/

step "host: korlan runningStatus --pretty"
"$korlan" runningStatus --pretty

step "host: korlan get --url api/webvirtcloud/test/"
"$korlan" get --url api/webvirtcloud/test/

step "stop both with SIGTERM"
kill -TERM "$agent"
wait "$agent" && echo "agent: exit status 0, nothing printed: $(wc -c <"$logs/agent") bytes of output"
kill -TERM "$daemon"
wait "$daemon" && echo "daemon: exit status 0"
echo "--- what the daemon printed:"
cat "$logs/daemon"
HOST
