#!/usr/bin/env bash
# Builds the OpenWrt package korlan_VERSION_ARCH.ipk: a gzip'd tar of
# debian-binary, control.tar.gz and data.tar.gz, as opkg reads it. It holds
# the program as /usr/sbin/korlan and its procd script as /etc/init.d/korlan.
#   ipk.sh BINARY VERSION ARCH OUTPUT_DIR
# BINARY is the stripped static program; ARCH is OpenWrt's name (x86_64,
# aarch64_generic).
set -euo pipefail
binary=$1 version=$2 arch=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install -D -m 755 "$binary" "$work/data/usr/sbin/korlan"
install -D -m 755 "$here/korlan.init" "$work/data/etc/init.d/korlan"
mkdir "$work/control"
install -m 755 "$here/postinst" "$here/prerm" "$work/control/"
# The daemon runs bash scripts that call ip (the full one: veth pairs and
# netns moves), docker (the client; dockerd is the engine it talks to) and uci.
cat >"$work/control/control" <<CONTROL
Package: korlan
Version: $version
Depends: bash, ip-full, docker, dockerd
Section: net
Architecture: $arch
Installed-Size: $(du -sb --apparent-size "$work/data" | cut -f1)
Maintainer: Korlan developers <dev@korlan.invalid>
Description: Host daemon and container agent for a virtual machine web console
CONTROL
chmod 644 "$work/control/control"
echo "2.0" >"$work/debian-binary"

# Reproducible: root owns everything, names sorted, one time stamp, gzip
# without a name or time of its own.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}
pack() { tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -C "$1" -cf - "${@:2}" | gzip -9n; }
pack "$work/control" . >"$work/control.tar.gz"
pack "$work/data" . >"$work/data.tar.gz"
mkdir -p "$out"
pack "$work" ./debian-binary ./control.tar.gz ./data.tar.gz >"$out/korlan_${version}_${arch}.ipk"
