#!/usr/bin/env bash
# Installs what is missing, builds the shipped program (the static preset:
# optimised, linked statically) with every test, and runs them all, including
# the package checks. The aarch64 build and its tests under emulation run in
# .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset static >/dev/null
cmake --build --preset static
ctest --preset static
