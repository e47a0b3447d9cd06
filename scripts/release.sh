#!/usr/bin/env bash
# Builds the shipped program for x86_64 (the static preset) and aarch64 (the
# aarch64 preset, a cross build) and writes dist/: per architecture the
# stripped program korlan-VERSION-linux-ARCH, its .tar.gz with the README and
# the service files, the .deb and the OpenWrt .ipk; then SHA256SUMS. Every
# name carries the CMake project version.
#   scripts/release.sh [PRESET...]   (default: static aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(static aarch64)

scripts/deps.sh
rm -rf dist
mkdir dist
for preset in "${presets[@]}"; do
  echo "== release: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target dist
  cp "build/$preset/dist/"* dist/
done
(cd dist && sha256sum -- * >SHA256SUMS)
ls -l dist
