#!/usr/bin/env bash
# Runs every libFuzzer target of a build made with -DQUORVEL_FUZZ=ON (tests/fuzz) for a set time
# each, on top of its seeds in tests/fuzz/corpus/<target>, and fails on the first crash, leak,
# timeout or memory blow-up, leaving the input that caused it under BUILD/fuzz/<target>/.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]     (default 60)
#
# Each run starts from the seeds and from what earlier runs in BUILD/fuzz/<target>/corpus found;
# the seeds in the repository are never written. Prints, per target, the executions per second
# and the coverage libFuzzer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}

# The longest input each target is given: the wire takes long and deep lines; a model or an audio
# file of a few kilobytes exercises every structure the readers know.
declare -A max_len=(
  [fuzz_wire_line]=131072
  [fuzz_onnx_model]=16384
  [fuzz_sherpa_tokens]=4096
  [fuzz_audio_memory]=32768
)

targets=()
for bin in "$build"/bin/fuzz_*; do
  [ -x "$bin" ] && targets+=("$(basename "$bin")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin: configure with clang, -DQUORVEL_SANITIZE=address,undefined and -DQUORVEL_FUZZ=ON" >&2
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=()
for t in "${targets[@]}"; do
  work="$build/fuzz/$t"
  mkdir -p "$work/corpus"
  seeds="tests/fuzz/corpus/$t"
  log="$work/last-run.log"
  echo "== $t: ${seconds}s, -max_len=${max_len[$t]:-4096}"
  set +e
  "$build/bin/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' || true)
  corpus=$(echo "$last" | grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' || true)
  line="$t: $((runs / seconds)) exec/s, $runs runs, $cov, $ft, $corpus"
  if [ $rc -ne 0 ]; then
    failed=1
    line="$line — FAILED (exit $rc); see $log"
    grep -E 'ERROR|SUMMARY|Test unit written|artifact' "$log" | head -20 || true
  fi
  summary+=("$line")
done
echo "== fuzzing summary (${seconds}s a target)"
printf '%s\n' "${summary[@]}"
exit $failed
