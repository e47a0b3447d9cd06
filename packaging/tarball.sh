#!/usr/bin/env bash
# The release tarball: NAME/ with the program, the README and the service
# files (systemd units, the OpenWrt procd script).
#   tarball.sh BINARY NAME SOURCE_DIR OUTPUT_DIR
set -euo pipefail
binary=$1 name=$2 src=$3 out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install -D -m 755 "$binary" "$work/$name/korlan"
install -m 644 "$src/README.md" "$src"/packaging/systemd/*.service "$src"/packaging/systemd/*.socket "$work/$name/"
install -m 755 "$src/packaging/openwrt/korlan.init" "$work/$name/"
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -C "$work" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
