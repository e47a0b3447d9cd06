#!/usr/bin/env bash
# What a release ships for one architecture, as the build's `dist` target
# writes it: the stripped program, its tarball, the .deb and the OpenWrt .ipk,
# each with exactly the files, modes, owners and fields it must have. The
# OpenWrt maintainer scripts run under busybox in a root of their own against
# a stand-in init script.
#   packages.sh DIST_DIR VERSION PROCESSOR SOURCE_DIR
set -euo pipefail
dist=$1 version=$2 processor=$3 src=$4
case "$processor" in
  x86_64) deb_arch=amd64 ipk_arch=x86_64 machine='Advanced Micro Devices X86-64' ;;
  aarch64) deb_arch=arm64 ipk_arch=aarch64_generic machine=AArch64 ;;
  *) echo "no packages for $processor"; exit 1 ;;
esac
name=korlan-$version-linux-$processor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
same() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
# "mode owner/group size-or-dash path" per entry, sizes only for files.
listing() { tar -tvzf "$1" | awk '{print $1, $2, ($1 ~ /^-/ ? $3 : "-"), $6}'; }

same "$(ls "$dist" | sort)" "$(printf '%s\n' "$name" "$name.tar.gz" "korlan_${version}_$deb_arch.deb" \
  "korlan_${version}_$ipk_arch.ipk" | sort)" "files in $dist"

program=$dist/$name
same "$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')" "$machine" "the program's machine"
readelf -S "$program" | grep -q '\.symtab' && fail "the program is not stripped"
size=$(stat -c %s "$program")
echo "ok: $name, stripped, $size bytes"

# The tarball.
same "$(listing "$dist/$name.tar.gz")" "drwxr-xr-x 0/0 - $name/
-rw-r--r-- 0/0 $(stat -c %s "$src/README.md") $name/README.md
-rwxr-xr-x 0/0 $size $name/korlan
-rw-r--r-- 0/0 $(stat -c %s "$src/packaging/systemd/korlan-agent.service") $name/korlan-agent.service
-rw-r--r-- 0/0 $(stat -c %s "$src/packaging/systemd/korlan-daemon.service") $name/korlan-daemon.service
-rw-r--r-- 0/0 $(stat -c %s "$src/packaging/systemd/korlan-daemon.socket") $name/korlan-daemon.socket
-rwxr-xr-x 0/0 $(stat -c %s "$src/packaging/openwrt/korlan.init") $name/korlan.init" "$name.tar.gz"
tar -xzf "$dist/$name.tar.gz" -C "$work"
cmp "$work/$name/korlan" "$program"
echo "ok: $name.tar.gz"

# The .ipk.
ipk=$dist/korlan_${version}_$ipk_arch.ipk
mkdir "$work/ipk" "$work/ipk/control" "$work/ipk/data"
same "$(tar -tzf "$ipk")" $'./debian-binary\n./control.tar.gz\n./data.tar.gz' "members of the .ipk"
tar -xzf "$ipk" -C "$work/ipk"
same "$(cat "$work/ipk/debian-binary")" "2.0" "debian-binary"
same "$(listing "$work/ipk/control.tar.gz" | cut -d' ' -f1,2,4)" "drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm" "control.tar.gz"
same "$(listing "$work/ipk/data.tar.gz")" "drwxr-xr-x 0/0 - ./
drwxr-xr-x 0/0 - ./etc/
drwxr-xr-x 0/0 - ./etc/init.d/
-rwxr-xr-x 0/0 $(stat -c %s "$src/packaging/openwrt/korlan.init") ./etc/init.d/korlan
drwxr-xr-x 0/0 - ./usr/
drwxr-xr-x 0/0 - ./usr/sbin/
-rwxr-xr-x 0/0 $size ./usr/sbin/korlan" "data.tar.gz"
tar -xzf "$work/ipk/control.tar.gz" -C "$work/ipk/control"
tar -xzf "$work/ipk/data.tar.gz" -C "$work/ipk/data"
cmp "$work/ipk/data/usr/sbin/korlan" "$program"
cmp "$work/ipk/data/etc/init.d/korlan" "$src/packaging/openwrt/korlan.init"
control=$work/ipk/control/control
field() { sed -n "s/^$1: //p" "$2"; }
same "$(cut -d: -f1 "$control" | tr '\n' ' ')" \
  "Package Version Depends Section Architecture Installed-Size Maintainer Description " "fields of the .ipk"
same "$(field Package "$control")" korlan "Package"
same "$(field Version "$control")" "$version" "Version"
same "$(field Architecture "$control")" "$ipk_arch" "Architecture"
same "$(field Depends "$control")" "bash, ip-full, docker, dockerd" "Depends"
same "$(field Section "$control")" net "Section"
same "$(field Installed-Size "$control")" "$(du -sb --apparent-size "$work/ipk/data" | cut -f1)" "Installed-Size"
[ -n "$(field Maintainer "$control")" ] || fail "no Maintainer"
[ -n "$(field Description "$control")" ] || fail "no Description"
for script in "$work/ipk/data/etc/init.d/korlan" "$work/ipk/control/postinst" "$work/ipk/control/prerm"; do
  busybox sh -n "$script" || fail "$(basename "$script") is not valid for busybox sh"
done
echo "ok: $(basename "$ipk")"

# The maintainer scripts as opkg runs them: busybox's shell, in a root that
# holds busybox, the scripts and a stand-in for the init script.
if [ "$(id -u)" -eq 0 ]; then
  root=$work/root
  mkdir -p "$root/bin" "$root/etc/init.d"
  cp "$(command -v busybox)" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  cp "$work/ipk/control/postinst" "$work/ipk/control/prerm" "$root/"
  printf '#!/bin/sh\necho "$1" >>/calls\n' >"$root/etc/init.d/korlan"
  chmod 755 "$root/etc/init.d/korlan"
  calls() {
    : >"$root/calls"
    env -i PATH=/bin "$@" "$(command -v chroot)" "$root" /bin/sh "/$script"
    tr '\n' ' ' <"$root/calls"
  }
  script=postinst; same "$(calls)" "enable start " "postinst on a live system"
  script=postinst; same "$(calls IPKG_INSTROOT=/build/root)" "" "postinst into an image root"
  script=prerm; same "$(calls)" "stop disable " "prerm on a live system"
  script=prerm; same "$(calls IPKG_INSTROOT=/build/root)" "" "prerm in an image root"
  echo "ok: postinst enables and starts, prerm stops and disables, neither runs into an image root"
else
  echo "SKIP: running the maintainer scripts needs root (chroot)"
fi

# The .deb.
deb=$dist/korlan_${version}_$deb_arch.deb
same "$(dpkg-deb -f "$deb" Package Version Architecture Depends Section)" "Package: korlan
Version: $version
Architecture: $deb_arch
Depends: bash, iproute2
Section: admin" "fields of the .deb"
same "$(dpkg-deb -c "$deb" | awk '{print $1, $2, ($1 ~ /^-/ ? $3 : "-"), $6}')" "drwxr-xr-x root/root - ./usr/
drwxr-xr-x root/root - ./usr/lib/
drwxr-xr-x root/root - ./usr/lib/systemd/
drwxr-xr-x root/root - ./usr/lib/systemd/system/
-rw-r--r-- root/root $(stat -c %s "$src/packaging/systemd/korlan-agent.service") ./usr/lib/systemd/system/korlan-agent.service
-rw-r--r-- root/root $(stat -c %s "$src/packaging/systemd/korlan-daemon.service") ./usr/lib/systemd/system/korlan-daemon.service
-rw-r--r-- root/root $(stat -c %s "$src/packaging/systemd/korlan-daemon.socket") ./usr/lib/systemd/system/korlan-daemon.socket
drwxr-xr-x root/root - ./usr/sbin/
-rwxr-xr-x root/root $size ./usr/sbin/korlan" "files of the .deb"
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
cmp "$work/deb/usr/sbin/korlan" "$program"
dpkg-deb -e "$deb" "$work/deb/DEBIAN"
for script in postinst prerm; do
  [ -x "$work/deb/DEBIAN/$script" ] || fail "the .deb has no executable $script"
  sh -n "$work/deb/DEBIAN/$script"
done
echo "ok: $(basename "$deb")"
