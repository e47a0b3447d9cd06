#!/usr/bin/env bash
# The service files are well formed, and every command they start is one the
# program has (with the flags they pass).
#   check.sh KORLAN_BINARY SOURCE_DIR
# Exits 77 (a skip) when a checker is not installed.
set -euo pipefail
korlan=$(realpath "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in busybox systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

# procd runs the init script with OpenWrt's shell, busybox ash.
busybox sh -n "$src/packaging/openwrt/korlan.init"
echo "ok: korlan.init parses in busybox sh"

# systemd checks that ExecStart names an executable: point every unit at this
# build. A warning is printed with exit status 0, so any output fails.
units=("$src"/packaging/systemd/*.service "$src"/packaging/systemd/*.socket)
for unit in "${units[@]}"; do
  [ -e "$unit" ] || continue
  sed "s#/usr/sbin/korlan#$korlan#g" "$unit" >"$work/$(basename "$unit")"
done
for unit in "$work"/*; do
  if ! out=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
    echo "systemd-analyze verify $(basename "$unit"):"
    echo "$out"
    exit 1
  fi
  echo "ok: $(basename "$unit") verifies"
done

# The command lines: systemd's ExecStart and procd's command parameter.
{
  sed -n 's#^ExecStart=/usr/sbin/korlan ##p' "$src"/packaging/systemd/*.service
  sed -n 's#.*procd_set_param command "\$PROG" ##p' "$src/packaging/openwrt/korlan.init"
} | while read -r args; do
  [ -n "$args" ] || continue
  # shellcheck disable=SC2086 # the words of the command line
  "$korlan" $args --help >/dev/null || { echo "not a command of korlan: $args"; exit 1; }
  echo "ok: korlan $args"
done
