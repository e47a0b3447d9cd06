#!/usr/bin/env bash
# The service files are well formed, and every command they start is one the
# program has (with the flags they pass).
#   check.sh KORLAN_BINARY SOURCE_DIR
set -euo pipefail
korlan=$(realpath "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sh -n "$src/packaging/openwrt/korlan.init"

# systemd checks that ExecStart names an executable: point it at this build.
for unit in "$src"/packaging/systemd/*.service "$src"/packaging/systemd/*.socket; do
  sed "s#/usr/sbin/korlan#$korlan#g" "$unit" >"$work/$(basename "$unit")"
done
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$work"/*.service "$work"/*.socket 2>&1) || { echo "$out"; exit 1; }
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
fi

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
