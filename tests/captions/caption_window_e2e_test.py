#!/usr/bin/env python3
"""The caption window end to end, as a user has it: the real window with the real helper on the
test sound server, driven and read through the accessibility tree (AT-SPI), as a screen reader
would, with screenshots taken along the way.

    caption_window_e2e_test.py --app BIN --helper BIN --out DIR [--has-recognizer]

Run it in a D-Bus session of its own (tests/captions/CMakeLists.txt runs it under
dbus-run-session); it starts a virtual display (Xvfb) of its own, on a display number Xvfb
chooses itself, so that tests running at the same time never race for one. The test sound server comes from scripts/run-tests.sh; on it the
test makes two virtual outputs of its own, A (with a virtual microphone recording it) and B, so
that no other test's sound reaches it and its sound reaches no other test:

1. The window captions the microphone: speech played into A appears as captions.
2. The microphone is unloaded: the window says the input was lost, not as a caption; loaded
   again, it says the input is back.
   The helper is killed: the window stays, and says that it restarted it.
3. A call: the microphone as "You" and B's sound as "Others", each playing other speech at once:
   both appear, each under its own name.
4. The history, exported by a second start of the program as SubRip, WebVTT and plain text, reads
   back with times in order and the speakers right; the history window counts its lines.
5. Closing the window ends it with status 0 and its helpers with it.

Without a recognizer in the build the window must say that captions are not available.
Screenshots go to DIR (window-*.png). Exit status 77 means skipped (no test sound server).
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

SKIP = 77
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"


class Failure(Exception):
    pass


def log(*parts):
    print(*parts, flush=True)


def run(*cmd, check=True):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def wait_for(what, predicate, timeout=30.0, interval=0.2):
    """The predicate's first true value, polled until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def transcript(file_id):
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            if f"({file_id})" in line:
                return " ".join(w for w in line.split() if w not in ("<s>", "</s>") and not w.startswith("("))
    raise Failure(f"no transcription of {file_id}")


# What counts as the speech being captioned: fast recognition through the resampled capture path
# gets about half of a recording's distinct words (10 or 11 of the 21 of the microphone's one, from
# run to run and server to server), noise or another recording a few.
HEARD = 0.4


def overlap(reference, heard):
    """The share of the reference's distinct words that were heard."""
    ref = set(words(reference))
    return len(ref & set(words(heard))) / max(len(ref), 1)


class SoundRig:
    """Two outputs of the test's own on the test sound server: A with a microphone recording it,
    and B, whose monitor stands for what the machine plays in a call."""

    def __init__(self):
        tag = str(os.getpid())
        self.sink_a, self.mic_a, self.sink_b = f"win_a_{tag}", f"win_mic_{tag}", f"win_b_{tag}"
        self.modules, self.silence = [], []
        self.modules.append(self.load(f"module-null-sink sink_name={self.sink_a} rate=48000 "
                                      f"sink_properties=device.description=Window-A"))
        self.modules.append(self.load(f"module-null-sink sink_name={self.sink_b} rate=48000 "
                                      f"sink_properties=device.description=Window-B"))
        self.mic_module = self.load_mic()
        # An idle null sink stalls the first capture: keep silence playing into both.
        for sink in (self.sink_a, self.sink_b):
            self.silence.append(subprocess.Popen(
                ["pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=48000",
                 "--channels=2", "/dev/zero"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    @staticmethod
    def load(arguments):
        return run("pactl", "load-module", *arguments.split())

    def load_mic(self):
        return self.load(f"module-remap-source source_name={self.mic_a} master={self.sink_a}.monitor "
                         f"source_properties=device.description=Window-Mic")

    def unload_mic(self):
        run("pactl", "unload-module", self.mic_module)
        self.mic_module = None

    def play(self, sink, file_id):
        return subprocess.Popen(["paplay", "-d", sink, os.path.join(LIBRIVOX, file_id + ".wav")])

    def describe(self):
        """What the sound server has: which source each recording stream takes, for a failure."""
        for what in ("sinks", "sources", "sink-inputs", "source-outputs"):
            log(f"pactl list short {what}:\n{run('pactl', 'list', 'short', what, check=False)}")

    def close(self):
        for p in self.silence:
            p.terminate()
            p.wait()
        for m in [self.mic_module] + self.modules[::-1]:
            if m:
                run("pactl", "unload-module", m, check=False)


class ModelServer:
    """The installer tests' loopback HTTP server over the fabricated catalog models, and a
    catalog offering the fabricated transducer as French's default."""

    def __init__(self, root, out):
        self.root, self.log = root, os.path.join(out, "model-requests.log")
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                              "model_server.py")
        self.process = subprocess.Popen(["/usr/bin/python3", server, root, self.log],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise Failure(f"the model server said {line!r}")
        self.port = int(line.split()[1])

    def catalog(self, path):
        folder = os.path.join(self.root, "zipformer2")
        files = [{"name": name, "url": f"http://127.0.0.1:{self.port}/files/zipformer2/{name}",
                  "size": os.path.getsize(os.path.join(folder, name))}
                 for name in sorted(os.listdir(folder))]
        with open(path, "w") as f:
            json.dump({"catalog": 1, "models": [{
                "name": "fabricated-zipformer2-fr", "languages": ["fr"], "locales": ["fr-FR"],
                "defaultFor": ["fr-FR"], "engine": "sherpa-onnx", "kind": "streaming-transducer",
                "license": "Apache-2.0", "description": "fabricated", "files": files}]}, f)
        return path

    def requested(self):
        try:
            with open(self.log) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    def close(self):
        self.process.terminate()
        self.process.wait()


class Window:
    """The application and its accessibility tree."""

    def __init__(self, app, helper, out, env, *args):
        self.app, self.out, self.env = app, out, env
        self.process = subprocess.Popen([app, "--helper", helper, "--verbose", *args], env=env,
                                        stdout=open(os.path.join(out, "window.out"), "w"),
                                        stderr=open(os.path.join(out, "window.err"), "w"))
        self.started = time.monotonic()
        self.root = wait_for("the window in the accessibility tree", self.find_application, 30)

    def find_application(self):
        if self.process.poll() is not None:
            raise Failure(f"the window ended with status {self.process.returncode}")
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "quorvel-captions":
                for child in app:
                    if child.name == "Quorvel Captions":
                        return app
        return None

    def nodes(self, node=None):
        """The nodes under node, with their role and name; nodes that go away while they are
        walked (the window rebuilds its notices, for one) are left out."""
        node = node or self.root
        try:
            role, name, children = node.getRoleName(), node.name, list(node)
        except Exception:
            return
        yield node, role, name
        for child in children:
            if child is not None:
                yield from self.nodes(child)

    def find(self, role, name=None, pattern=None):
        for n, r, nm in self.nodes():
            if r != role or (name is not None and nm != name):
                continue
            if pattern is not None and not re.search(pattern, nm or ""):
                continue
            return n
        return None

    def captions(self):
        view = self.find("log")
        return view.name if view else ""

    def state(self):
        """What the captions say of themselves: Listening, Starting, Paused, ..."""
        view = self.find("log")
        try:
            return view.description if view else ""
        except Exception:
            return ""

    def notices(self):
        panel = self.find("panel", "Notices")
        if panel is None:
            return []
        return [name for _, role, name in self.nodes(panel) if role == "label"]

    def press(self, name):
        button = wait_for(f"the button {name!r}", lambda: self.find("push button", name), 10)
        button.queryAction().doAction(0)

    def screenshot(self, name):
        path = os.path.join(self.out, f"window-{name}.png")
        run("ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800",
            "-i", os.environ["DISPLAY"], "-frames:v", "1", path)
        log(f"screenshot: {path}")
        return path

    def command(self, *args):
        """A second start of the program, which hands its command line to this one."""
        result = subprocess.run([self.app, *args], env=self.env, capture_output=True, text=True,
                                timeout=30)
        if result.returncode != 0:
            raise Failure(f"quorvel-captions {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def helpers(self):
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []


def parse_subtitles(text, vtt):
    lines = text.split("\n")
    if vtt:
        if lines[0] != "WEBVTT":
            raise Failure(f"a WebVTT file begins with WEBVTT, not {lines[0]!r}")
        lines = lines[1:]
    sep = r"\." if vtt else ","
    timing = re.compile(rf"(\d\d):(\d\d):(\d\d){sep}(\d\d\d) --> (\d\d):(\d\d):(\d\d){sep}(\d\d\d)$")
    cues, i, number = [], 0, 0
    while i < len(lines):
        if not lines[i]:
            i += 1
            continue
        if not vtt:
            number += 1
            if lines[i] != str(number):
                raise Failure(f"cue {number} is numbered {lines[i]!r}")
            i += 1
        m = timing.match(lines[i])
        if not m:
            raise Failure(f"not a timing line: {lines[i]!r}")
        g = [int(x) for x in m.groups()]
        start = ((g[0] * 60 + g[1]) * 60 + g[2]) * 1000 + g[3]
        end = ((g[4] * 60 + g[5]) * 60 + g[6]) * 1000 + g[7]
        i += 1
        text_lines = []
        while i < len(lines) and lines[i]:
            text_lines.append(lines[i])
            i += 1
        cues.append((start, end, " ".join(text_lines)))
    return cues


def start_display():
    """Xvfb on a free display number, which it reports through a pipe once it is ready."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            server.kill()
            raise Failure("Xvfb did not start")
        number += chunk
    os.close(read_end)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def check(condition, message):
    if not condition:
        raise Failure(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--has-recognizer", action="store_true")
    parser.add_argument("--catalog-models", help="the fabricated catalog models, to offer one")
    options = parser.parse_args()

    if subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
        if os.environ.get("QUORVEL_TEST_AUDIO") == "1":
            raise Failure("QUORVEL_TEST_AUDIO=1 but no test sound server answers")
        log("skipped: no test sound server (run through scripts/run-tests.sh)")
        return SKIP
    if os.path.isdir(options.out):
        shutil.rmtree(options.out)
    os.makedirs(options.out)
    display = start_display()
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="quorvel-window-config.")
    env["GSK_RENDERER"] = "cairo"  # no GL under Xvfb; the same drawing either way
    # In a sanitizer build, what the desktop libraries keep for the life of the process is not
    # a leak of the window's; full stacks tell the two apart.
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk-leaks.supp")
    env["LSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), f"suppressions={supp}"]))
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0"]))
    # A catalog offering one language, served from a loopback server as the network would.
    models = None
    if options.has_recognizer and options.catalog_models and \
            os.path.isdir(os.path.join(options.catalog_models, "zipformer2")):
        models = ModelServer(options.catalog_models, options.out)
        env["QUORVEL_CATALOG"] = models.catalog(os.path.join(options.out, "offered.json"))
        env["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="quorvel-window-data.")
    rig = SoundRig()
    window = None
    try:
        window = Window(options.app, options.helper, options.out, env, "--source", f"input:{rig.mic_a}")
        if not options.has_recognizer:
            wait_for("the notice that captions are not available",
                     lambda: "Captions are not available in this build" in window.notices(), 30)
            check(window.state() == "Captions are not available", f"the captions say {window.state()!r}")
            window.screenshot("unavailable")
            window.press("Close")
            check(window.process.wait(15) == 0, "the window did not end cleanly")
            return 0

        # 1. The microphone, captioned.
        wait_for("the microphone in the source picker",
                 lambda: window.find("combo box", "Source") and window.find("label", "Window-Mic"), 30)
        wait_for("captions running", lambda: window.find("push button", "Pause captions"), 30)
        wait_for("the window listening", lambda: window.state() == "Listening", 60)
        time.sleep(1.0)  # the session's capture is up shortly after its start
        reference = transcript("sense_and_sensibility_01_austen_64kb-0870")
        played = time.monotonic()
        rig.play(rig.sink_a, "sense_and_sensibility_01_austen_64kb-0870").wait()
        heard = wait_for("the speech as captions",
                         lambda: window.captions() if overlap(reference, window.captions()) >= HEARD else None, 30)
        log(f"captions {time.monotonic() - played:.1f} s after the speech began: {heard!r}")
        check(window.notices() == [], f"notices while all is well: {window.notices()}")
        window.screenshot("captions")

        # 2. The microphone goes away and comes back: notices, not captions.
        rig.unload_mic()
        wait_for("the input-lost notice",
                 lambda: "Input lost — waiting for it to come back" in window.notices(), 30)
        check("Input lost" not in window.captions(), "a notice was shown as a caption")
        window.screenshot("input-lost")
        rig.mic_module = rig.load_mic()
        wait_for("the input-back notice", lambda: "Input back" in window.notices(), 30)
        wait_for("the input-lost notice to go",
                 lambda: "Input lost — waiting for it to come back" not in window.notices(), 10)

        # The words heard before the input went away settle into the history as a final (the
        # helper sends it once it has recognised them, which can take a moment).
        def settled():
            path = os.path.join(options.out, "settled.txt")
            window.command("--export", path)
            with open(path, encoding="utf-8") as f:
                return overlap(reference, f.read()) >= HEARD
        wait_for("the microphone's final in the history", settled, 30, 1.0)

        # The helper crashes: the window stays, says so, and starts a new one.
        crashed = window.helpers()
        check(len(crashed) == 1, f"one helper, not {crashed}")
        os.kill(crashed[0], signal.SIGKILL)
        wait_for("the restarted notice", lambda: "Captions restarted" in window.notices(), 30, 0.05)
        check(window.process.poll() is None, "the window ended with its helper")
        wait_for("a new helper", lambda: window.helpers() and window.helpers() != crashed, 10)
        window.screenshot("restarted")

        # 3. A call: "You" on the microphone, "Others" on what B plays, both speaking at once.
        window.command("--source", f"call:{rig.sink_b}.monitor|{rig.mic_a}")
        wait_for("the call in the source picker",
                 lambda: window.find("label", "Call: Window-Mic and system audio (Window-B)"), 30)
        wait_for("two helpers", lambda: len(window.helpers()) == 2, 30)
        wait_for("the window listening to both", lambda: window.state() == "Listening to 2 sources", 60)
        time.sleep(1.0)  # both captures are up shortly after their sessions' start
        you_ref = transcript("sense_and_sensibility_01_austen_64kb-0920")
        others_ref = transcript("sense_and_sensibility_01_austen_64kb-0890")
        a = rig.play(rig.sink_a, "sense_and_sensibility_01_austen_64kb-0920")
        b = rig.play(rig.sink_b, "sense_and_sensibility_01_austen_64kb-0890")
        a.wait()
        b.wait()
        wait_for("both speakers in the captions",
                 lambda: re.search(r"(^|\n)You: ", window.captions()) and
                 re.search(r"(^|\n)Others: ", window.captions()), 30)
        time.sleep(2.0)  # the last finals settle
        window.screenshot("call")

        # 4. The history, exported by a second start of the program, read back.
        exports = {}
        for ext in ("srt", "vtt", "txt"):
            path = os.path.join(options.out, f"history.{ext}")
            said = window.command("--export", path)
            check(f"to {path}" in said, f"the export did not say where it went: {said!r}")
            with open(path, encoding="utf-8") as f:
                exports[ext] = f.read()
        for ext in ("srt", "vtt"):
            cues = parse_subtitles(exports[ext], ext == "vtt")
            check(len(cues) >= 3, f"{ext}: only {len(cues)} cues")
            # In order of their start; the two speakers of the call may overlap, as they spoke.
            for (s0, e0, _), (s1, e1, _) in zip(cues, cues[1:]):
                check(s0 <= s1, f"{ext}: cues out of order at {s1} ms")
            for s0, e0, t in cues:
                check(s0 < e0, f"{ext}: a cue with no time on screen at {s0} ms: {t!r}")
            check(overlap(reference, " ".join(c[2] for c in cues)) >= HEARD,
                  f"{ext}: the microphone's words are missing")
        text_lines = exports["txt"].strip().split("\n")
        for line in text_lines:
            check(re.match(r"^\d\d:\d\d:\d\d  ", line), f"txt: a line without its time: {line!r}")
        you = " ".join(l for l in text_lines if re.match(r"^\S+  You: ", l))
        others = " ".join(l for l in text_lines if re.match(r"^\S+  Others: ", l))
        log(f"You: {you!r}\nOthers: {others!r}")
        check(overlap(you_ref, you) >= HEARD, "You's words are not You's speech")
        check(overlap(others_ref, others) >= HEARD, "Others' words are not their speech")
        check(overlap(you_ref, you) > overlap(others_ref, you), "the speakers are swapped")
        check(overlap(others_ref, others) > overlap(you_ref, others), "the speakers are swapped")
        window.command("--history")
        status = wait_for("the history's line count",
                          lambda: window.find("label", pattern=r"^\d+ lines?$"), 15)
        check(status.name == f"{len(text_lines)} lines",
              f"the history window says {status.name!r}, the export has {len(text_lines)} lines")
        window.screenshot("history")

        # 5. A language the catalog offers, installed from the models window with its progress.
        if models:
            window.command("--models")
            window.press("Install fr-FR")
            wait_for("fr-FR installed", lambda: window.find("push button", "Caption in fr-FR"), 60)
            check(models.requested() >= 4, f"the model's files were not downloaded: {models.requested()}")
            window.screenshot("models")

        # 6. Closing ends the window, and its helpers after it.
        helpers = window.helpers()
        window.command("--pause")
        wait_for("captions paused", lambda: window.find("push button", "Start captions"), 30)
        check(window.state() == "Paused", f"paused captions say {window.state()!r}")
        frame = window.find("frame", "Quorvel Captions")
        close = [n for n, role, name in window.nodes(frame) if role == "push button" and name == "Close"]
        close[0].queryAction().doAction(0)
        check(window.process.wait(15) == 0, f"the window ended with status {window.process.returncode}")
        for pid in helpers:
            wait_for(f"helper {pid} to end", lambda: not os.path.exists(f"/proc/{pid}") or
                     open(f"/proc/{pid}/stat").read().split()[2] == "Z", 15)
        log("all checks passed")
        return 0
    except Failure:
        if window and window.process.poll() is None:
            log(f"the window shows {window.captions()!r}, notices {window.notices()}, "
                f"state {window.state()!r}")
        rig.describe()
        raise
    finally:
        if window and window.process.poll() is None:
            window.process.send_signal(signal.SIGKILL)
            window.process.wait()
        rig.close()
        if models:
            models.close()
        display.terminate()
        display.wait()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        log(f"FAILED: {failure}")
        sys.exit(1)
