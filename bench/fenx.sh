#!/usr/bin/env bash
# The multiplexer's benchmark table: fenx against the bare socket, each pair
# run back to back (this machine's speed drifts), several rounds. One JSON
# line per run on standard output.
#   bench/fenx.sh [rounds]    (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
cmake --preset release >/dev/null
cmake --build --preset release --target fenx-bench >/dev/null
b=build/release/bench/fenx-bench

for _ in $(seq "$rounds"); do
  for impl in raw fenx; do $b --impl $impl --mode bulk --streams 1 --bytes 2147483648; done
  for impl in raw fenx; do $b --impl $impl --mode bulk --streams 16 --bytes 2147483648; done
  for impl in raw fenx; do $b --impl $impl --mode rr --streams 1 --count 100000; done
  for impl in raw fenx; do $b --impl $impl --mode open --count 100000; done
  for impl in raw fenx; do $b --impl $impl --mode open --count 100000 --streams 16; done
done
$b --impl raw --mode idle --streams 5000
$b --impl fenx --mode idle --streams 10000
