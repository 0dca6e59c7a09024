#!/usr/bin/env bash
# Builds the benchmarks in an optimised build and runs them all, printing their figures.
#   scripts/bench.sh BUILD_DIR
# QUORVEL_BENCH_ONLY=REGEX runs only the benchmarks whose name matches (e.g. helper_session).
# The helper bench's live runs take their lengths from QUORVEL_SOAK_SECONDS (default 1200, each
# of two soaks) and QUORVEL_SLOW_SECONDS (default 300); QUORVEL_BENCH_FIGURES picks its figures
# (cost,latency,slow,soak). A quick soak of a minute each, about four minutes in all:
#   QUORVEL_BENCH_ONLY=helper_session QUORVEL_BENCH_FIGURES=soak QUORVEL_SOAK_SECONDS=60 make bench
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
only=${QUORVEL_BENCH_ONLY:-.}

cmake -S "$root" -B "$build" $(command -v ninja >/dev/null && echo -G Ninja) \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF
cmake --build "$build"

eval "$("$here/test-audio-server.sh" start)"
trap '"$here/test-audio-server.sh" stop "$QUORVEL_PA_DIR"' EXIT
export XDG_DATA_HOME=$(mktemp -d /tmp/quorvel-bench-data.XXXXXX)
export QUORVEL_BUILD_DIR=$(cd "$build" && pwd)

started=$SECONDS
for b in "$build"/bin/bench/*; do
  [ -x "$b" ] || continue
  [[ $(basename "$b") =~ $only ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in "$root"/bench/*.sh; do
  [ -f "$s" ] || continue
  [[ $(basename "$s" .sh) =~ $only ]] || continue
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
echo "== benchmarks ran for $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
