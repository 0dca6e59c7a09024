#!/usr/bin/python3
"""A loopback HTTP server for the model installer's tests and benchmarks.

  model_server.py ROOT LOG

serves the files under ROOT on 127.0.0.1 at a port of its choosing, printing "PORT <n>" on its
first line of output once it listens, and appends one JSON line per request to LOG:
{"path": ..., "range": ...}. Byte ranges ("Range: bytes=N-" and "bytes=N-M") are honoured.

The first part of a path chooses how a file is served:
  /files/PATH               as it is
  /cut/N/PATH               a transfer that starts before byte N stops there: the full length is
                            announced, N bytes are sent, the connection is closed (ranges that
                            start at or after N are served whole, so a resumed download completes)
  /stall/N/PATH             N bytes, then nothing more until the client gives up
  /slow/RATE/PATH           at RATE bytes a second, in pieces of a tenth of that
  /redirect/K/REST          a 302 to /redirect/K-1/REST, and from /redirect/0/REST to /REST
  /to/ADDRESS               a 302 to ADDRESS (percent-encoded), whatever it is
  /status/CODE/ANYTHING     that status and nothing else (404, 500, ...)
  /norange/PATH             the whole file even when a range is asked for
  /truncated/PATH           the first half of the file, announced as the whole answer
Stop it with SIGTERM.
"""
import json
import os
import re
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.realpath(sys.argv[1])
LOG = sys.argv[2]
log_lock = threading.Lock()


def log(entry):
    with log_lock:
        with open(LOG, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range")
        log({"path": self.path, "range": rng})
        parts = self.path.lstrip("/").split("/")
        mode = parts[0]
        try:
            if mode == "redirect":
                k = int(parts[1])
                rest = "/".join(parts[2:])
                where = "/redirect/%d/%s" % (k - 1, rest) if k > 0 else "/" + rest
                self.send_response(302)
                self.send_header("Location", where)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            if mode == "to":
                self.send_response(302)
                self.send_header("Location", urllib.parse.unquote("/".join(parts[1:])))
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            if mode == "status":
                self.answer_status(int(parts[1]))
                return
            arg = None
            if mode in ("cut", "stall", "slow"):
                arg = int(parts[1])
                rel = "/".join(parts[2:])
            elif mode in ("files", "norange", "truncated"):
                rel = "/".join(parts[1:])
            else:
                self.answer_status(404)
                return
        except (IndexError, ValueError):
            self.answer_status(400)
            return
        path = os.path.realpath(os.path.join(ROOT, rel))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.answer_status(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        if mode == "truncated":
            data = data[: len(data) // 2]
        start, end = 0, len(data)
        partial = False
        m = re.match(r"bytes=(\d+)-(\d*)$", rng or "")
        if m and mode != "norange":
            start = int(m.group(1))
            if m.group(2):
                end = min(end, int(m.group(2)) + 1)
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            partial = True
        body = data[start:end]
        self.send_response(206 if partial else 200)
        if partial:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if mode == "cut" and start < arg:
                self.wfile.write(body[: arg - start])
                self.wfile.flush()
                return  # the connection closes short of the announced length
            if mode == "stall":
                self.wfile.write(body[: max(0, arg - start)])
                self.wfile.flush()
                for _ in range(600):
                    time.sleep(0.1)
                return
            if mode == "slow":
                piece = max(1, arg // 10)
                for at in range(0, len(body), piece):
                    self.wfile.write(body[at: at + piece])
                    self.wfile.flush()
                    time.sleep(0.1)
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer_status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
