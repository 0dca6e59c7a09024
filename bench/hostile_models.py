#!/usr/bin/python3
"""How the captioner and the helper take hostile neural models.

  hostile_models.py --bin BUILD/bin --variants DIR [--only NAME...] [--tsv OUT]

DIR holds model directories and an index.tsv (name, class, change), as
tests/speech/make_hostile_models.py writes them (--all for some hundreds). Each variant is given
  - to `quorvel-caption --unpaced --model DIR` on a two-second tone file, and
  - to a fresh helper as a catalog line, then installed, then started on the same file,
and each outcome is one of:
  accepted   the model was taken and captioned (the process went on)
  refused    a clean error (the captioner's own exit status; the helper's err reply) and the
             process went on (the helper still answers captionsStatus)
  ended      the process died: a signal, or an exit status that is not the program's own
  hung       no answer within the time limit (or, for the helper, a session that never ended)
It prints the counts by the variants' classes and program, and the time each run took.

  hostile_models.py --bin BUILD/bin --proof-timing MODEL_DIR [--runs N]
measures a start of `quorvel-caption --model` with no verdict on the model yet (the proof runs)
and with one (it does not), N times each, and prints the medians.
"""
import argparse
import json
import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import math
from collections import Counter, defaultdict

CAPTIONER_CODES = set(range(0, 8))  # the captioner's own exit statuses (see --help)
TIME_LIMIT = 60.0


def write_tones(path):
    """16 kHz mono: silence, a 440 Hz burst, silence, a 4 kHz burst, silence (2 s)."""
    rate = 16000
    samples = []
    for hz, seconds in ((0, 0.5), (440, 0.3), (0, 0.2), (4000, 0.3), (0, 0.7)):
        for i in range(int(seconds * rate)):
            samples.append(int(16384 * math.sin(2 * math.pi * hz * i / rate)) if hz else 0)
    data = struct.pack("<%dh" % len(samples), *samples)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def run_captioner(binary, model, wav, env):
    start = time.monotonic()
    try:
        p = subprocess.run([binary, "--unpaced", "--verbose", "--model", model, wav],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                           timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return "hung", time.monotonic() - start, "no exit within %d s" % TIME_LIMIT
    took = time.monotonic() - start
    said = p.stderr.decode("utf-8", "replace").strip().splitlines()
    said = said[-1] if said else ""
    if p.returncode == 0:
        return "accepted", took, said
    if p.returncode in CAPTIONER_CODES:
        return "refused", took, said
    return "ended", took, "status %d: %s" % (p.returncode, said)


class Helper:
    def __init__(self, binary, env):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.buffer = b""
        self.eof = False  # its standard output ended: it is gone, or going

    def send(self, message):
        try:
            self.p.stdin.write((json.dumps(message) + "\n").encode())
            self.p.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    def wait_for(self, match, limit):
        """The first message match() accepts, or None at the limit or at the helper's end."""
        deadline = time.monotonic() + limit
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                try:
                    m = json.loads(line)
                except ValueError:
                    continue
                if match(m):
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                self.eof = True
                return None
            self.buffer += chunk

    def reply(self, mid, limit=None):
        return self.wait_for(lambda m: m.get("id") == mid and m.get("t") in ("ack", "err"),
                             TIME_LIMIT if limit is None else limit)

    def alive(self):
        """Whether it still runs (one whose output ended is given a moment to finish)."""
        if self.eof:
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        return self.p.poll() is None

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return self.p.wait()


def run_helper(binary, model, wav, env, data_home):
    """Catalog line, install, start, and a status to see the helper still answers."""
    catalog = os.path.join(data_home, "quorvel", "models", "catalog")
    os.makedirs(catalog, exist_ok=True)
    with open(os.path.join(catalog, "xx-XX.json"), "w") as f:
        json.dump({"locale": "xx-XX", "engine": "sherpa", "source": model}, f)
    start = time.monotonic()
    h = Helper(binary, env)

    def ended(what):
        status = h.close()
        return "ended", time.monotonic() - start, "%s (exit %s)" % (what, status)

    if not h.wait_for(lambda m: m.get("ev") == "hello", 30):
        return ended("no hello")
    h.send({"id": "i", "op": "captionsInstallLocale", "args": {"locale": "xx-XX"}})
    installed = h.reply("i")
    if installed is None:
        alive = h.alive()
        h.close()
        return ("hung" if alive else "ended"), time.monotonic() - start, "install unanswered"
    h.send({"id": "s", "op": "captionsStart",
            "args": {"sessionId": "s", "locale": "xx-XX", "installIfMissing": True,
                     "source": {"kind": "file", "path": wav, "paced": False}}})
    started = h.reply("s")
    if started is None:
        alive = h.alive()
        h.close()
        return ("hung" if alive else "ended"), time.monotonic() - start, "start unanswered"
    outcome, said = "refused", started.get("message", "")
    if started["t"] == "ack":
        outcome = "accepted"
        if not h.wait_for(lambda m: m.get("ev") == "captionSourceEnded", TIME_LIMIT):
            alive = h.alive()
            h.close()
            return ("hung" if alive else "ended"), time.monotonic() - start, "session never ended"
        h.send({"id": "x", "op": "captionsStop", "args": {"sessionId": "s"}})
        if h.reply("x") is None:
            return ended("stop unanswered")
    elif installed["t"] == "err":
        said = installed.get("message", "")
    h.send({"id": "q", "op": "captionsStatus"})
    if h.reply("q", 30) is None:
        return ended("status unanswered after: " + said)
    status = h.close()
    if status != 0:
        return "ended", time.monotonic() - start, "exit %s at the end of input" % status
    return outcome, time.monotonic() - start, said


def measure(args):
    variants = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.variants,
                                                                              "index.tsv"))]
    if args.only:
        variants = [v for v in variants if v[0] in args.only]
    work = tempfile.mkdtemp(prefix="quorvel-hostile-")
    wav = os.path.join(work, "tones.wav")
    write_tones(wav)
    counts = {"captioner": defaultdict(Counter), "helper": defaultdict(Counter)}
    times = defaultdict(list)
    rows = []
    try:
        for i, (name, kind, what) in enumerate(variants):
            model = os.path.join(args.variants, name)
            cache = os.path.join(work, "cache-%d" % i)
            data = os.path.join(work, "data-%d" % i)
            env = dict(os.environ, XDG_CACHE_HOME=cache, XDG_DATA_HOME=data)
            c = run_captioner(os.path.join(args.bin, "quorvel-caption"), model, wav, env)
            h = run_helper(os.path.join(args.bin, "quorvel-caption-helper"), model, wav, env,
                           data)
            for program, (outcome, took, said) in (("captioner", c), ("helper", h)):
                counts[program][kind][outcome] += 1
                counts[program]["all"][outcome] += 1
                times[program, outcome].append(took)
                rows.append((name, kind, program, outcome, "%.2f" % took, said[:200]))
            print("%-48s %-9s captioner %-8s helper %-8s" % (name, kind, c[0], h[0]),
                  flush=True)
            shutil.rmtree(cache, ignore_errors=True)
            shutil.rmtree(data, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.tsv:
        with open(args.tsv, "w") as f:
            for r in rows:
                f.write("\t".join(r) + "\n")
    outcomes = ("accepted", "refused", "ended", "hung")
    print("\n%d variants" % len(variants))
    for program in ("captioner", "helper"):
        print("\n%s: %s" % (program, "  ".join("%9s" % o for o in outcomes)))
        for kind in sorted(counts[program]):
            row = counts[program][kind]
            total = sum(row.values())
            print("  %-9s %s   clean-or-accepted %5.1f%% of %d" % (
                kind, "  ".join("%9d" % row[o] for o in outcomes),
                100.0 * (row["accepted"] + row["refused"]) / total, total))
        for o in outcomes:
            if times[program, o]:
                print("  median time %-8s %.2f s" % (o, statistics.median(times[program, o])))


def proof_timing(args):
    work = tempfile.mkdtemp(prefix="quorvel-proof-")
    wav = os.path.join(work, "tones.wav")
    write_tones(wav)
    captioner = os.path.join(args.bin, "quorvel-caption")
    first, later = [], []
    try:
        for i in range(args.runs):
            env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache-%d" % i))
            for bucket in (first, later):
                start = time.monotonic()
                subprocess.run([captioner, "--unpaced", "--model", args.proof_timing, wav],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                               check=True)
                bucket.append(time.monotonic() - start)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    f, l = statistics.median(first), statistics.median(later)
    print("quorvel-caption --model %s on a 2 s file, %d runs each" % (args.proof_timing, args.runs))
    print("  first start (the model is proven): median %.0f ms" % (f * 1000))
    print("  later start (its verdict is kept): median %.0f ms" % (l * 1000))
    print("  the proof adds %.0f ms to a first start" % ((f - l) * 1000))


def main():
    global TIME_LIMIT
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--variants")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--tsv")
    ap.add_argument("--proof-timing")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--time-limit", type=float, default=TIME_LIMIT,
                    help="seconds a program may take to answer (default %(default)s)")
    args = ap.parse_args()
    TIME_LIMIT = args.time_limit
    if args.proof_timing:
        proof_timing(args)
    elif args.variants:
        measure(args)
    else:
        ap.error("give --variants or --proof-timing")


if __name__ == "__main__":
    main()
