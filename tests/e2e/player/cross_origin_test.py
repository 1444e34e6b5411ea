#!/usr/bin/env python3
"""Another web page cannot read the player, in Debian's headless chromium.

A page served from another local port (as any site someone on the network
opens would be) tries to read the video list with fetch() and to draw a
thumbnail into a canvas and read its pixels back: both fail. With that
page's origin in ALLOWED_ORIGINS the same page reads both, so the test sees
the browser's real verdict. A DNS name rebound to the player is refused
(403), while the player's own page still lists and plays its video.

usage: cross_origin_test.py --player <path to quillon-player>
"""
import argparse
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

# What the other page tries; it leaves its findings in window.findings.
PROBE_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title><script>
window.findings = {};
const player = new URLSearchParams(location.search).get("player");
fetch(player + "/api/v1/getVideosList")
  .then(r => r.text()).then(t => { window.findings.list = "read: " + t; })
  .catch(e => { window.findings.list = "refused: " + e; });
const img = new Image();
img.crossOrigin = "anonymous";
img.onload = () => {
  const c = document.createElement("canvas");
  c.width = img.width; c.height = img.height;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  try { g.getImageData(0, 0, 1, 1); window.findings.thumb = "read"; }
  catch (e) { window.findings.thumb = "refused: " + e; }
};
img.onerror = () => { window.findings.thumb = "refused: not loaded"; };
img.src = player + "/thumb/clip.mp4";
// Without crossOrigin the image loads but taints the canvas.
const plain = new Image();
plain.onload = () => {
  const c = document.createElement("canvas");
  c.width = plain.width; c.height = plain.height;
  const g = c.getContext("2d");
  g.drawImage(plain, 0, 0);
  try { c.toDataURL(); window.findings.tainted = "read"; }
  catch (e) { window.findings.tainted = "refused: " + e; }
};
plain.onerror = () => { window.findings.tainted = "refused: not loaded"; };
plain.src = player + "/thumb/clip.mp4?plain";
</script>"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def serve_probe_page():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = PROBE_PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_player(binary, videos, work, port, extra_env):
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), XDG_CACHE_HOME=os.path.join(work, "cache"), **extra_env)
    log = open(os.path.join(work, f"player-{port}.log"), "w")
    proc = subprocess.Popen([binary, "-video-root", videos], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=work)
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 60
    while True:
        try:
            urllib.request.urlopen(base + "/healthy", timeout=2).read()
            return proc, base
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                raise RuntimeError("the player did not start")
            time.sleep(0.1)


def findings(browser, probe_base, player_base):
    browser.page("Page.navigate", {"url": f"{probe_base}/?player={player_base}"})
    browser.wait_for("window.findings && window.findings.list && window.findings.thumb && window.findings.tainted",
                     what="the other page's attempts")
    return browser.evaluate("JSON.stringify(window.findings)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="player-cross-origin-")
    videos = os.path.join(work, "videos")
    os.makedirs(videos)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-movflags", "+faststart", os.path.join(videos, "clip.mp4")], check=True)
    probe = serve_probe_page()
    probe_base = f"http://127.0.0.1:{probe.server_address[1]}"
    # "localhost" is another origin than 127.0.0.1 with its own port.
    probe_origin = probe_base
    players = []
    browser = None
    c = Checks()
    try:
        closed_port = free_port()
        closed, closed_base = start_player(args.player, videos, work, closed_port, {})
        players.append(closed)
        opened, opened_base = start_player(args.player, videos, work, free_port(), {"ALLOWED_ORIGINS": probe_origin})
        players.append(opened)

        browser = Browser(["--host-resolver-rules=MAP rebound.test 127.0.0.1"])
        browser.page("Page.enable")

        got = json.loads(findings(browser, probe_base, closed_base))
        c.check(got["list"].startswith("refused"), f"another page cannot read the list: {got['list'][:120]}")
        c.check(got["thumb"].startswith("refused"), f"nor read a thumbnail drawn with CORS: {got['thumb']}")
        c.check(got["tainted"].startswith("refused"), f"nor one drawn without: {got['tainted']}")

        got = json.loads(findings(browser, probe_base, opened_base))
        c.check(got["list"].startswith("read") and "clip.mp4" in got["list"],
                f"a listed origin reads the list: {got['list'][:120]}")
        c.check(got["thumb"] == "read", f"and a thumbnail: {got['thumb']}")

        # A name rebound to the player is not the player.
        browser.page("Page.navigate", {"url": f"http://rebound.test:{closed_port}/api/v1/getVideosList"})
        browser.wait_for("document.readyState === 'complete' && document.body !== null", what="the rebound page")
        text = browser.evaluate("document.body.innerText")
        c.check("clip.mp4" not in text and "host not allowed" in text, f"a rebound name gets 403: {text[:80]}")

        # The player's own page still lists and plays.
        browser.page("Page.navigate", {"url": closed_base + "/"})
        browser.wait_for("document.querySelectorAll('a.video-item').length === 1", what="the video list")
        browser.click("a.video-item")
        browser.wait_for("(() => { const v = document.getElementById('player'); return v && v.currentTime > 1 && !v.paused; })()",
                         what="the video to play")
        c.check(True, "the player's own page plays its video")
        # Its own thumbnails draw into a canvas and read back.
        browser.evaluate("""(() => { const i = new Image(); i.onload = () => {
            const c = document.createElement('canvas'); c.width = i.width; c.height = i.height;
            const g = c.getContext('2d'); g.drawImage(i, 0, 0);
            try { g.getImageData(0, 0, 1, 1); window.ownThumb = 'read'; } catch (e) { window.ownThumb = String(e); } };
          i.onerror = () => { window.ownThumb = 'not loaded'; }; i.src = '/thumb/clip.mp4'; })()""")
        browser.wait_for("window.ownThumb !== undefined", what="the player's own thumbnail")
        own = browser.evaluate("window.ownThumb")
        c.check(own == "read", f"the player's own page reads its thumbnail: {own}")
    except Exception as e:  # a wait that ran out is a failure, with what was awaited
        c.check(False, f"{type(e).__name__}: {e}")
    finally:
        if browser:
            browser.close()
        for p in players:
            p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        probe.shutdown()
    if c.failures:
        print(f"{len(c.failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
