#!/usr/bin/env bash
# The shipped program is one file that runs where nothing else is: no
# interpreter, no dynamic section, no host or user name lookups (those would
# load glibc's shared NSS modules). Then the daemon and the agent each run in
# a root that holds nothing but the binary, in a private mount namespace, as on
# a router or in a container image we do not control; a request the daemon
# forwards to the agent is answered there.
#   check.sh KORLAN_BINARY [EMULATOR]
# EMULATOR (for a cross build, e.g. qemu-aarch64-static) must be a static
# program: it is copied into the roots and runs the binary there.
set -euo pipefail
korlan=$(realpath "$1")
emulator=${2:-}
skip() { echo "SKIP: $*"; exit 77; }

headers=$(readelf --program-headers --wide "$korlan")
if loader=$(grep -wE 'INTERP|DYNAMIC|interpreter:' <<<"$headers"); then
  echo "$korlan needs a dynamic loader:"
  echo "$loader"
  exit 1
fi
echo "ok: no interpreter, no dynamic section"

# The static link fails on glibc's warnings for these; this is the check that
# stays when someone relaxes the link.
lookups='getaddrinfo|getnameinfo|gethostbyname2?(_r)?|gethostbyaddr(_r)?|getservbyname(_r)?|getservbyport(_r)?'
lookups+='|getpwnam(_r)?|getpwuid(_r)?|getpwent|getgrnam(_r)?|getgrgid(_r)?|getgrent|getgrouplist|initgroups'
if found=$(readelf --syms --wide "$korlan" | awk '{print $8}' | grep -xE "$lookups"); then
  echo "name lookups linked in:" $found
  exit 1
fi
echo "ok: no host, service, user or group name lookups"

[ "$(id -u)" -eq 0 ] || skip "the bare roots need root (mount namespace, chroot)"
run=()
if [ -n "$emulator" ]; then
  emulator=$(command -v "$emulator") || skip "emulator $2 is not installed"
  run=(/usr/bin/emulator)
fi

exec unshare --mount --propagation private -- bash -s "$korlan" "$emulator" "${run[@]}" <<'SANDBOX'
set -euo pipefail
korlan=$1 emulator=$2
shift 2
run=("$@")
roots=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait || true
  umount --recursive --lazy "$roots"
  rmdir "$roots"
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$roots"
host=$roots/host container=$roots/container
for root in "$host" "$container"; do
  install -D -m 755 "$korlan" "$root/usr/sbin/korlan"
  [ -z "$emulator" ] || install -D -m 755 "$emulator" "$root/usr/bin/emulator"
done
mkdir -p "$host/var/run" "$container/srv/korlan"

# A clean environment: nothing of this machine's reaches the program. Called
# in a subshell (in the background or for its output): the program takes its
# place, so $! is the program.
in_root() { local root=$1; shift; exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$root" "${run[@]}" /usr/sbin/korlan "$@"; }

in_root "$host" korlandaemon >"$roots/daemon.log" 2>&1 &
daemon=$!
sock=$host/var/run/korlan/daemon.sock
for _ in $(seq 600); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "the daemon did not listen:"; cat "$roots/daemon.log"; exit 1; }

: >"$container/srv/korlan/daemon.sock"
mount --bind "$sock" "$container/srv/korlan/daemon.sock"
in_root "$container" webvirtcloud >"$roots/agent.log" 2>&1 &
agent=$!

answer=""
for _ in $(seq 300); do
  answer=$(in_root "$host" get --url api/webvirtcloud/test/ 2>&1) && [ "$answer" = "test wevirtcloud" ] && break
  sleep 0.2
done
if [ "$answer" != "test wevirtcloud" ]; then
  echo "no answer from the agent through the daemon: $answer"
  echo "-- daemon:"; cat "$roots/daemon.log"; echo "-- agent:"; cat "$roots/agent.log"
  exit 1
fi
echo "ok: the agent answered through the daemon: $answer"

kill -TERM "$agent" "$daemon"
status=0
wait "$daemon" || status=$?
wait "$agent" || true
grep -qx 'user kill' "$roots/daemon.log" || { echo "the daemon did not stop in order:"; cat "$roots/daemon.log"; exit 1; }
[ "$status" -eq 0 ] || { echo "the daemon exited with $status"; exit 1; }
echo "ok: the daemon stopped in order"
SANDBOX
