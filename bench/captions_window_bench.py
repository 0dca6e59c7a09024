#!/usr/bin/env python3
"""The caption window's figures, on a virtual display (Xvfb) in a D-Bus session with the
accessibility bus, as on a desktop:

- start to first caption: the window started while speech plays into a virtual microphone of
  its own, until its first caption is in the accessibility tree; and, with the window already
  listening, from the speech's start to its first caption (real helper, pocketsphinx);
- CPU of the window process alone (all its threads, from /proc) while a fake helper streams
  captions at 5 segments a second, over 30 s after a warm-up, with and without the
  accessibility bus listening; and paused;
- its memory after that: resident and peak resident, and the proportional (PSS) and private
  shares, which count the shared GTK libraries once per process and not at all.

Each figure is the median of several runs, with the runs listed.
    captions_window_bench.py BUILD_DIR
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "captions"))
import caption_window_e2e_test as e2e  # noqa: E402  (the display, the sound rig, the window)

TICKS = os.sysconf("SC_CLK_TCK")
RECORDING = "sense_and_sensibility_01_austen_64kb-0870"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def memory_kb(pid):
    """Resident and peak resident memory, and the proportional and private shares (shared
    libraries counted once per process that maps them, and not at all)."""
    out = {}
    for name, keys in ((f"/proc/{pid}/status", ("VmRSS", "VmHWM")),
                       (f"/proc/{pid}/smaps_rollup", ("Pss", "Private_Clean", "Private_Dirty"))):
        with open(name) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in keys:
                    out[key] = int(value.split()[0])
    out["Private"] = out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)
    return out


def median_line(name, values, unit, digits=2):
    runs = ", ".join(f"{v:.{digits}f}" for v in values)
    return f"{name}: median {statistics.median(values):.{digits}f} {unit} (runs: {runs})"


def environment():
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="quorvel-window-bench.")
    env["GSK_RENDERER"] = "cairo"
    return env


def first_caption(build, rig, out, runs=5):
    launch_to_caption, speech_to_caption = [], []
    app, helper = f"{build}/bin/quorvel-captions", f"{build}/bin/quorvel-caption-helper"
    for _ in range(runs):
        # Speech already playing (over and over) when the window starts.
        player = subprocess.Popen(
            ["bash", "-c", f"while paplay -d {rig.sink_a} {e2e.LIBRIVOX}/{RECORDING}.wav; do :; done"])
        try:
            started = time.monotonic()
            window = e2e.Window(app, helper, out, environment(), "--source", f"input:{rig.mic_a}")
            e2e.wait_for("a caption", lambda: window.captions(), 60, 0.02)
            launch_to_caption.append(time.monotonic() - started)
        finally:
            player.terminate()
            player.wait()
            subprocess.run(["pkill", "-P", str(player.pid)], check=False)
        # Listening in silence, then speech.
        time.sleep(8)  # the loop's last words settle
        before = window.captions()
        played = time.monotonic()
        p = rig.play(rig.sink_a, RECORDING)
        e2e.wait_for("a new caption", lambda: window.captions() != before, 60, 0.02)
        speech_to_caption.append(time.monotonic() - played)
        p.wait()
        window.process.terminate()
        window.process.wait(15)
    print(median_line("launch to first caption, speech playing (real helper)", launch_to_caption, "s"))
    print(median_line("speech start to first caption, window listening", speech_to_caption, "s"))


def streaming_cpu(build, out, accessibility, paused=False, seconds=30, runs=3):
    script = os.path.join(out, "fake-helper.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nexec {build}/bin/quorvel-fake-caption-helper --stream 5\n")
    os.chmod(script, 0o755)
    shares, rss, hwm, pss, private = [], [], [], [], []
    for _ in range(runs):
        env = environment()
        args = [f"{build}/bin/quorvel-captions", "--helper", script]
        if paused:
            args.append("--pause")
        if not accessibility:
            env["NO_AT_BRIDGE"] = "1"
            env["GTK_A11Y"] = "none"
        window = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(5)  # started, captions streaming
        c0, t0 = cpu_seconds(window.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(window.pid), time.monotonic()
        shares.append(100.0 * (c1 - c0) / (t1 - t0))
        m = memory_kb(window.pid)
        rss.append(m["VmRSS"] / 1024)
        hwm.append(m["VmHWM"] / 1024)
        pss.append(m["Pss"] / 1024)
        private.append(m["Private"] / 1024)
        window.terminate()
        window.wait(15)
    what = "paused" if paused else "5 segments/s"
    bus = "accessibility bus on" if accessibility else "no accessibility bus"
    print(median_line(f"window CPU, {what}, {bus}", shares, "% of one core"))
    print(median_line(f"window resident memory, {what}, {bus}", rss, "MiB", 1))
    print(median_line(f"window peak resident memory, {what}, {bus}", hwm, "MiB", 1))
    print(median_line(f"window proportional memory (PSS), {what}, {bus}", pss, "MiB", 1))
    print(median_line(f"window private memory, {what}, {bus}", private, "MiB", 1))


def main():
    build = os.path.abspath(sys.argv[1])
    out = tempfile.mkdtemp(prefix="quorvel-window-bench.")
    display = e2e.start_display()
    print(f"caption window on Xvfb {os.environ['DISPLAY']} (cairo renderer, no GL), {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    try:
        streaming_cpu(build, out, accessibility=True)
        streaming_cpu(build, out, accessibility=False)
        streaming_cpu(build, out, accessibility=True, paused=True, runs=1)
        if subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
            print("start to first caption: skipped (no sound server)")
            return 0
        if not os.path.isdir(e2e.LIBRIVOX):
            print("start to first caption: skipped (pocketsphinx-testdata is not installed)")
            return 0
        rig = e2e.SoundRig()
        try:
            first_caption(build, rig, out)
        finally:
            rig.close()
    finally:
        display.terminate()
        display.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
