#!/usr/bin/env bash
# Shows Korlan's whole job without touching this machine. The host daemon runs
# in a "host" sandbox (private mount and network namespaces, /var/run a fresh
# tmpfs); the agent runs in a "container" sandbox nested in it, with its own
# namespaces again and the daemon socket at /srv/korlan/daemon.sock, as the
# web console's container sees it. docker, uci, systemctl, virsh and the web
# console are stand-ins that record what they are asked; `ip` is real.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset static >/dev/null
cmake --build --preset static --target korlan >/dev/null
korlan="$PWD/build/static/korlan"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the sandboxes need root (namespaces and private mounts)" >&2
  exit 1
fi

exec unshare --mount --net --propagation private -- bash -s "$korlan" <<'HOST'
set -euo pipefail
korlan="$1"
sock=/var/run/korlan/daemon.sock
mount -t tmpfs tmpfs /run
H=/run/host C=/run/container
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
mkfile() { mkdir -p "$(dirname "$1")"; cat >"$1"; chmod "${2:-644}" "$1"; }

# The host's stand-ins: docker knows the container and its published port,
# uci keeps the port list, the network service records reloads.
mkfile $H/bin/docker 755 <<'EOF'
#!/bin/sh
echo "docker $*" >> /run/host/calls.log
case "$1" in inspect) cat /run/host/docker-pid ;; ps) echo '0.0.0.0:8000->80/tcp, :::8000->80/tcp' ;; esac
EOF
mkfile $H/bin/uci 755 <<'EOF'
#!/bin/sh
echo "uci $*" >> /run/host/calls.log
case "$1" in get) cat /run/host/uci-ports ;; add_list) printf ' %s' "${2#*=}" >> /run/host/uci-ports ;; esac
EOF
mkfile $H/init.d/network 755 <<'EOF'
#!/bin/sh
echo "/etc/init.d/network $*" >> /run/host/calls.log
EOF
printf 'lan1 lan2' > $H/uci-ports
: > $H/calls.log
mount --bind $H/init.d /etc/init.d

# The container's stand-ins: libvirt, the web console's environment and its
# supervisor. Its devices start closed.
mkfile $C/bin/systemctl 755 <<'EOF'
#!/bin/sh
echo "systemctl $*" >> /run/container/calls.log
case "$1" in is-active) cat /run/container/libvirtd ;; start) echo active > /run/container/libvirtd ;; esac
EOF
mkfile $C/bin/virsh 755 <<'EOF'
#!/bin/sh
echo "virsh $*" >> /run/container/calls.log
case "$1" in
  pool-info) [ -e "/run/container/libvirt/pool-$2" ] && echo "UUID: x" ;;
  net-info) [ -e "/run/container/libvirt/net-$2" ] && echo "UUID: x" ;;
  pool-define-as) touch /run/container/libvirt/pool-default ;;
  net-define) touch "/run/container/libvirt/$(basename "$2" .xml)" ;;
esac
EOF
mkfile $C/bin/chown 755 <<'EOF'
#!/bin/sh
echo "chown $*" >> /run/container/calls.log
EOF
mkfile $C/srv/webvirtcloud/venv/bin/activate <<'EOF'
PATH=/srv/webvirtcloud/venv/bin:$PATH
EOF
mkfile $C/srv/webvirtcloud/venv/bin/python 755 <<'EOF'
#!/bin/sh
echo "python $*" >> /run/container/calls.log
[ "$2" = migrate ] && echo sqlite > /srv/webvirtcloud/dbconfig/db.sqlite3
exit 0
EOF
mkfile $C/init.d/supervisor 755 <<'EOF'
#!/bin/sh
echo "/etc/init.d/supervisor $*" >> /run/container/calls.log
EOF
echo inactive > $C/libvirtd
mkdir -p $C/libvirt $C/srv/webvirtcloud/dbconfig $C/srv/korlan $C/dev/vfio $C/tmp $C/var-lib
: > $C/srv/korlan/daemon.sock; : > $C/dev/null; : > $C/calls.log
install -m 755 "$korlan" $C/korlan  # the container's own /tmp may hide the build tree
install -m 600 /dev/null $C/dev/kvm
install -m 660 /dev/null $C/dev/vfio/vfio

step "host sandbox: start the daemon"
LOGGER_DISCARD=1 PATH=$H/bin:$PATH "$korlan" korlandaemon >/dev/null 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
ls -l "$sock"

step "container sandbox: its own namespaces; the daemon socket at /srv/korlan/daemon.sock"
unshare --mount --net --propagation private -- sh -c '
  C=/run/container
  mount --bind '"$sock"' $C/srv/korlan/daemon.sock
  mount --rbind $C/srv /srv
  mount --bind /dev/null $C/dev/null
  mount --rbind $C/dev /dev
  mount --bind $C/tmp /tmp
  mount --bind $C/init.d /etc/init.d
  mount --bind $C/var-lib /var/lib
  exec sleep infinity' &
container=$!
sleep 0.3
echo "$container" > $H/docker-pid
echo "container pid $container (what the stand-in docker reports)"

step "container: start the agent (korlan webvirtcloud)"
nsenter --target "$container" --net --mount -- env PATH=$C/bin:$PATH STTRACE=vmwebvirt \
  $C/korlan webvirtcloud >$C/agent.log 2>&1 &
agent=$!
for _ in $(seq 400); do grep -q 'notifyToDaemon err= <nil>' $C/agent.log && break; sleep 0.1; done
echo "the agent's log:"
sed 's/^/  /' $C/agent.log

step "host: GET /api/webvirtcloud/test/, answered by the agent"
"$korlan" get --url api/webvirtcloud/test/

step "host: korlan runningStatus --pretty"
"$korlan" runningStatus --pretty

step "host network: vm-ext, the host end of the pair"
ip -br link show vm-ext
step "container network: vm-int in the bridge br-vmf"
nsenter --target "$container" --net -- ip -br -d link show master br-vmf
nsenter --target "$container" --net -- ip -br link show br-vmf

step "files the agent wrote"
for f in $C/srv/webvirtcloud/dbconfig/__init__.py $C/srv/webvirtcloud/dbconfig/local_settings.py \
         $C/tmp/net-default.xml $C/tmp/net-br0.xml; do
  printf -- '--- %s (%s bytes, mode %s)\n' "${f#$C}" "$(stat -c %s "$f")" "$(stat -c %a "$f")"
  cat "$f"
done
printf -- '--- device modes: /dev/kvm %s, /dev/vfio/vfio %s\n' "$(stat -c %a $C/dev/kvm)" "$(stat -c %a $C/dev/vfio/vfio)"

step "outside commands the host ran"
cat $H/calls.log
step "outside commands the container ran"
cat $C/calls.log

step "stop everything"
kill -TERM "$agent" "$daemon" "$container" 2>/dev/null || true
wait 2>/dev/null || true
echo "done: the sandboxes vanish with this process"
HOST
