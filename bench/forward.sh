#!/usr/bin/env bash
# Forwarding against the daemon's own answers, in one run: a daemon and an
# agent in a private sandbox, then korlan-load on a path the daemon answers
# itself and on one the agent answers through the multiplexer. Then the
# daemon's memory: idle, and with 10,000 forwarded keep-alive connections.
# One JSON line per measurement, the first the program's stripped size.
# Compare two builds by running it for each, back to back.
#   bench/forward.sh [seconds per load run, default 10] [preset, default static]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
preset=${2:-static}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target korlan korlan-load >/dev/null
[ "$(id -u)" -eq 0 ] || { echo "forward.sh: needs root for its sandbox" >&2; exit 1; }
stripped=$(mktemp)
strip -o "$stripped" "build/$preset/korlan"
echo "{\"preset\":\"$preset\",\"stripped_bytes\":$(stat -c %s "$stripped")}"
rm -f "$stripped"

exec unshare --mount --net --propagation private -- bash -s "$PWD/build/$preset" "$seconds" <<'SANDBOX'
set -euo pipefail
bin=$1 seconds=$2
sock=/var/run/korlan/daemon.sock
mount -t tmpfs tmpfs /run
ulimit -n "$(ulimit -Hn)"
LOGGER_DISCARD=1 "$bin/korlan" korlandaemon >/dev/null &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
rss() { awk '/VmRSS/ {print $2 * 1024}' "/proc/$1/status"; }
idle=$(rss "$daemon")
LOGGER_DISCARD=1 "$bin/korlan" webvirtcloud --sock "$sock" >/dev/null &
agent=$!
for _ in $(seq 100); do
  curl -s --unix-socket "$sock" http://localhost/api/webvirtcloud/test/ | grep -q wevirtcloud && break
  sleep 0.05
done

"$bin/bench/korlan-load" --sock "$sock" --path /api/test/ --connections 32 --seconds "$seconds"
"$bin/bench/korlan-load" --sock "$sock" --path /api/webvirtcloud/test/ --connections 32 --seconds "$seconds"

before=$(rss "$daemon")
exec 3> >("$bin/bench/korlan-load" --sock "$sock" --path /api/webvirtcloud/test/ --connections 10000 --hold >&2)
sleep 1
for _ in $(seq 600); do
  n=$(ls /proc/$daemon/fd | wc -l)
  [ "$n" -ge 10000 ] && break
  sleep 0.1
done
sleep 1
after=$(rss "$daemon")
echo "{\"daemon_idle_rss\":$idle,\"rss_before\":$before,\"rss_with_10000\":$after,\"bytes_per_connection\":$(( (after - before) / 10000 ))}"
exec 3>&-
kill -TERM "$agent" "$daemon"
wait
SANDBOX
