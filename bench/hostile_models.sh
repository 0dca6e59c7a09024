#!/usr/bin/env bash
# Hostile neural models against the captioner and the helper, and what proving a model in a child
# process costs a start: fabricates the tiny models and their hostile variants (the named cases
# the tests use), then runs bench/hostile_models.py on them.
#   bench/hostile_models.sh BUILD_DIR   (scripts/bench.sh runs it)
# For the full set of some hundreds of variants:
#   tests/speech/make_hostile_models.py DIR --all && bench/hostile_models.py --bin BUILD/bin --variants DIR
set -euo pipefail
build=${1:?usage: bench/hostile_models.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
if ! /usr/bin/python3 -c "import onnx, numpy" 2>/dev/null; then
  echo "skipped: python3-onnx is not installed"
  exit 0
fi
if [ ! -x "$build/bin/quorvel-model-check" ]; then
  echo "skipped: this build has no recognizer"
  exit 0
fi
work=$(mktemp -d /tmp/quorvel-hostile-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/tests/speech/make_sherpa_models.py" "$work/models"
/usr/bin/python3 "$root/tests/speech/make_hostile_models.py" "$work/hostile"
if ! out=$("$build/bin/quorvel-model-check" "$work/models/ctc" 2>&1); then
  echo "skipped: the neural recognizer cannot run here ($out)"
  exit 0
fi
/usr/bin/python3 "$root/bench/hostile_models.py" --bin "$build/bin" --proof-timing "$work/models/ctc"
/usr/bin/python3 "$root/bench/hostile_models.py" --bin "$build/bin" --proof-timing \
  "$work/models/transducer"
/usr/bin/python3 "$root/bench/hostile_models.py" --bin "$build/bin" --variants "$work/hostile"
