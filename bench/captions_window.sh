#!/usr/bin/env bash
# The caption window's figures: start to first caption on the virtual microphone, CPU of the
# window alone while captions stream at 5 segments a second, and its memory.
#   bench/captions_window.sh BUILD_DIR   (scripts/bench.sh runs it with its test sound server)
set -euo pipefail
build=${1:?usage: bench/captions_window.sh BUILD_DIR}
if [ ! -x "$build/bin/quorvel-captions" ]; then
  echo "skipped: the build has no caption window (gtkmm-4.0 missing)"
  exit 0
fi
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
exec dbus-run-session -- /usr/bin/python3 "$(dirname "$0")/captions_window_bench.py" "$build"
