#!/usr/bin/env bash
# A call on the neural engine's fabricated transducer (BM_SherpaCall of sherpa_bench), as it is
# (tiny) and weighted to a real model's 64 MiB: one session, two sessions each loading its own
# recognizer (as before they shared), and two sharing one, each case in processes of its own so
# that the peak resident memory is the case's. Prints the median of QUORVEL_CALL_RUNS runs
# (default 5) of each figure and the two-session cases against one session.
#   bash bench/sherpa_call.sh BUILD_DIR
set -euo pipefail
build=${1:-build-bench}
runs=${QUORVEL_CALL_RUNS:-5}
bench="$build/bin/bench/sherpa_bench"
[ -x "$bench" ] || { echo "skipped: $bench is not built"; exit 0; }
out=$(mktemp -d /tmp/quorvel-call-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
for run in $(seq "$runs"); do
  for case in 1/1/0 2/0/0 2/1/0 1/1/64 2/0/64 2/1/64; do
    "$bench" --benchmark_filter="^BM_SherpaCall/$case/" --benchmark_format=json \
      >"$out/${case//\//-}-$run.json" 2>/dev/null
  done
done
/usr/bin/python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
out = sys.argv[1]
figures = ["peakMiB", "residentAddedMiB", "recognizers", "finalWords", "cpuMsPerAudioSecond",
           "wallMsPerAudioSecond"]
names = {"1-1": "one session", "2-0": "two, each its own recognizer", "2-1": "two sharing one"}
for weight in ("0", "64"):
    print(f"-- the fabricated transducer, {weight} MiB of weight added")
    medians = {}
    for case in names:
        rows = []
        for path in sorted(glob.glob(os.path.join(out, f"{case}-{weight}-*.json"))):
            for b in json.load(open(path)).get("benchmarks", []):
                if b.get("error_occurred"):
                    print("skipped:", b.get("error_message", ""))
                    sys.exit(0)
                rows.append(b)
        if not rows:
            print("skipped: no runs of", case, weight)
            sys.exit(0)
        medians[case] = {f: statistics.median(r[f] for r in rows) for f in figures}
        print(f"{names[case]:30s} runs={len(rows)} " +
              " ".join(f"{f}={medians[case][f]:.2f}" for f in figures))
    one = medians["1-1"]
    for case in ("2-0", "2-1"):
        m = medians[case]
        print(f"{names[case]:30s} against one session: peak memory "
              f"x{m['peakMiB'] / one['peakMiB']:.2f}, CPU "
              f"x{m['cpuMsPerAudioSecond'] / one['cpuMsPerAudioSecond']:.2f}, wall "
              f"x{m['wallMsPerAudioSecond'] / one['wallMsPerAudioSecond']:.2f}")
PY
