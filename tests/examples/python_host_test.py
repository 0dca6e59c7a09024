#!/usr/bin/env python3
"""examples/python-host/caption_host.py against the real helper on real recordings: it starts a
file session, shows volatiles and finals as they change, stops at the file's end and closes the
helper; a file that cannot be opened is reported with its error code.

    python_host_test.py HOST_SCRIPT HELPER [--has-recognizer]
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
RECORDING = "sense_and_sensibility_01_austen_64kb-0870"

HOST, HELPER = sys.argv[1], sys.argv[2]
HAS_RECOGNIZER = "--has-recognizer" in sys.argv[3:]


def run_host(*args):
    return subprocess.run([sys.executable, HOST, "--helper", HELPER, *args],
                          capture_output=True, text=True, timeout=240)


def transcript_words():
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            if f"({RECORDING})" in line:
                words = re.sub(r"\(.*\)", "", line).lower().split()
                return [w for w in words if w not in ("<s>", "</s>")]
    return []


class PythonHost(unittest.TestCase):
    @unittest.skipUnless(HAS_RECOGNIZER, "built without a recognizer")
    def test_captions_a_recording_to_its_end_and_stops(self):
        path = os.path.join(LIBRIVOX, RECORDING + ".wav")
        if not os.path.exists(path):
            self.skipTest("no test recording")
        run = run_host(path)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        volatiles = [l for l in lines if l.startswith("volatile ")]
        finals = [l for l in lines if l.startswith("final ")]
        self.assertGreater(len(volatiles), 0, run.stdout)
        self.assertGreater(len(finals), 0, run.stdout)
        self.assertEqual(len(volatiles) + len(finals), len(lines), run.stdout)
        # Finals follow one another through the recording, which lasts about 7.1 s.
        previous_end = 0
        heard = []
        for line in finals:
            start, end, text = re.match(r"final (\d+)-(\d+) (.+)$", line).groups()
            self.assertGreaterEqual(int(start), previous_end)
            self.assertLessEqual(int(start), int(end))
            self.assertLessEqual(int(end), 7200)
            previous_end = int(end)
            heard += text.split()
        # The recording's words were heard, its last ones too: the session ran to the file's end.
        said = transcript_words()
        self.assertGreaterEqual(len(said), 4)
        self.assertGreaterEqual(len(set(said) & set(heard)) / len(set(said)), 0.5, heard)
        self.assertTrue(set(said[-4:]) & set(heard), heard)
        stopped = re.search(r"stopped: (\d+) finals, (\d+) seconds", run.stderr)
        self.assertIsNotNone(stopped, run.stderr)
        self.assertEqual(int(stopped.group(1)), len(finals))

    def test_a_file_that_cannot_be_captioned_is_reported_by_its_code(self):
        run = run_host("/nonexistent/talk.wav")
        self.assertEqual(run.returncode, 1, run.stderr)
        expected = "CAPTIONS_AUDIO_UNAVAILABLE" if HAS_RECOGNIZER else "captions are not available"
        self.assertIn(expected, run.stderr)
        self.assertEqual(run.stdout, "")


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True).stdout.strip()


@unittest.skipUnless(HAS_RECOGNIZER and os.environ.get("QUORVEL_TEST_AUDIO") == "1",
                     "needs the recognizer and the test sound server")
class PythonHostCall(unittest.TestCase):
    """--call on devices of the test's own: a virtual microphone and the monitor of a second
    output, each fed a different recording."""

    def setUp(self):
        tag = str(os.getpid())
        self.near, self.far, self.mic = f"py_near_{tag}", f"py_far_{tag}", f"py_mic_{tag}"
        self.modules = [
            pactl("load-module", "module-null-sink", f"sink_name={self.near}", "rate=48000"),
            pactl("load-module", "module-remap-source", f"source_name={self.mic}",
                  f"master={self.near}.monitor"),
            pactl("load-module", "module-null-sink", f"sink_name={self.far}", "rate=48000"),
        ]
        self.assertTrue(all(self.modules), self.modules)
        # An idle null sink stalls the first capture: silence plays into both.
        self.silences = [subprocess.Popen(["pacat", "--playback", "-d", sink, "--raw",
                                           "--format=s16le", "--rate=48000", "--channels=2",
                                           "/dev/zero"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                         for sink in (self.near, self.far)]

    def tearDown(self):
        for p in self.silences:
            p.kill()
            p.wait()
        for index in reversed(self.modules):
            pactl("unload-module", index)

    def test_each_side_is_captioned_with_its_label(self):
        host = subprocess.Popen([sys.executable, HOST, "--helper", HELPER, "--call",
                                 "--near", self.mic, "--far", self.far + ".monitor"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 60
            err = ""
            while "listening on" not in err and time.time() < deadline:
                err += host.stderr.readline()
            self.assertIn("as You and", err)
            players = [subprocess.Popen(["paplay", "-d", sink, os.path.join(LIBRIVOX, name + ".wav")])
                       for sink, name in ((self.near, "sense_and_sensibility_01_austen_64kb-0870"),
                                          (self.far, "sense_and_sensibility_01_austen_64kb-0920"))]
            for player in players:
                player.wait(timeout=60)
            time.sleep(3)  # the last finals come when the speech has ended
        finally:
            host.send_signal(signal.SIGINT)
            out, rest = host.communicate(timeout=60)
        self.assertEqual(host.returncode, 0, err + rest)
        said = {"You": [], "Others": []}
        for line in out.splitlines():
            match = re.match(r"\[\d\d:\d\d:\d\d\] (You|Others): (.+)$", line)
            self.assertIsNotNone(match, line)
            said[match.group(1)] += match.group(2).lower().split()
        with open(os.path.join(LIBRIVOX, "transcription")) as f:
            lines = f.read().splitlines()
        def words_of(name):
            line = next(l for l in lines if f"({name})" in l)
            return set(re.sub(r"\(.*\)|<s>|</s>", "", line).split())
        for label, name in (("You", "sense_and_sensibility_01_austen_64kb-0870"),
                            ("Others", "sense_and_sensibility_01_austen_64kb-0920")):
            heard = said[label]
            self.assertTrue(heard, out)
            self.assertGreaterEqual(len(set(heard) & words_of(name)) / len(set(heard)), 0.5,
                                    (label, heard))
        self.assertIn("stopped: You ", rest)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
