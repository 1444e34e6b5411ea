#!/usr/bin/env python3
"""The player's page in Debian's headless chromium: lists a folder of videos
made by ffmpeg (names with spaces and non-ASCII letters), plays one, seeks
(which must issue a range request answered 206), remembers the position
across a reload, filters by search and fits a phone screen.

usage: browser_test.py --player <path to quillon-player>
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

MP4 = "Été 2024/Concert à Paris.mp4"
WEBM = "Übung 1 – clip.webm"


def make_videos(root):
    os.makedirs(os.path.join(root, "Été 2024"))
    # Long and dense enough that a seek near the end lies beyond what the
    # browser buffered from its first request.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "30",
                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-movflags", "+faststart", os.path.join(root, MP4)], check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000", "-t", "4",
                    "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k",
                    "-c:a", "libopus", os.path.join(root, WEBM)], check=True)
    with open(os.path.join(root, "notes.txt"), "w") as f:
        f.write("not a video")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stream_url(rel):
    return "stream/" + "/".join(urllib.parse.quote(seg, safe="$&+:=@") for seg in rel.split("/"))


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def requests_by_id(events):
    """Stream requests seen by the page: url, Range header and status per id."""
    seen = {}
    for e in events:
        p = e.get("params", {})
        rid = p.get("requestId")
        if e.get("method") == "Network.requestWillBeSent":
            seen.setdefault(rid, {})["url"] = p["request"]["url"]
            rng = p["request"]["headers"].get("Range")
            if rng:
                seen[rid]["range"] = rng
        elif e.get("method") == "Network.requestWillBeSentExtraInfo":
            for k, v in p.get("headers", {}).items():
                if k.lower() == "range":
                    seen.setdefault(rid, {})["range"] = v
        elif e.get("method") == "Network.responseReceived":
            seen.setdefault(rid, {})["status"] = p["response"]["status"]
            seen[rid].setdefault("url", p["response"]["url"])
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="player-browser-")
    videos = os.path.join(work, "videos")
    os.makedirs(videos)
    make_videos(videos)
    port = free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    log = open(os.path.join(work, "player.log"), "w")
    player = subprocess.Popen([args.player, "-video-root", videos], env=env, stdout=log, stderr=subprocess.STDOUT,
                              cwd=work)
    base = f"http://127.0.0.1:{port}/"
    browser = None
    c = Checks()
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(base + "healthy", timeout=2).read()
                break
            except OSError:
                time.sleep(0.1)
        listed = json.loads(urllib.request.urlopen(base + "api/v1/getVideosList", timeout=10).read())
        c.check([v["title"] for v in listed] == ["Concert à Paris.mp4", "Übung 1 – clip.webm"],
                f"the list route names both videos: {listed}")
        c.check([v["url"] for v in listed] == [stream_url(MP4), stream_url(WEBM)], "stream URLs are percent-encoded")

        browser = Browser()
        browser.page("Network.enable")
        browser.page("Page.enable")
        browser.page("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                                                            "mobile": False})
        browser.page("Page.navigate", {"url": base})
        browser.wait_for("document.querySelectorAll('a.video-item').length === 2", what="the video list")
        titles = browser.evaluate("[...document.querySelectorAll('.item-title')].map(e => e.textContent)")
        c.check(titles == ["Concert à Paris.mp4", "Übung 1 – clip.webm"], f"the page lists the titles: {titles}")
        c.check(browser.evaluate("document.querySelector('.count').textContent") == "2 videos", "the count reads 2 videos")

        # Play the MP4 with a real click.
        mp4_sel = f'a.video-item[data-url="{stream_url(MP4)}"]'
        browser.click(mp4_sel)
        browser.wait_for("(() => { const v = document.getElementById('player'); return v.currentTime > 1.5 && !v.paused; })()",
                         what="the MP4 to play")
        c.check(browser.evaluate("document.querySelector('.stage-title').textContent") == "Concert à Paris.mp4",
                "the player shows the chosen title")
        c.check(browser.evaluate("location.hash").startswith("#/watch/"), "the chosen video is in the address")
        t1 = browser.evaluate("document.getElementById('player').currentTime")
        time.sleep(1.0)
        t2 = browser.evaluate("document.getElementById('player').currentTime")
        c.check(t2 > t1, f"playback advances ({t1:.2f} -> {t2:.2f})")

        # Seek far ahead: the browser has to ask for a later byte range.
        browser.drain_events()
        browser.evaluate("(() => { const v = document.getElementById('player'); v.currentTime = v.duration * 0.8; })()")
        browser.wait_for("(() => { const v = document.getElementById('player'); return !v.seeking && v.currentTime > v.duration * 0.8 + 0.5; })()",
                         what="playback after the seek")
        seen = requests_by_id(browser.drain_events())
        ranged = [r for r in seen.values() if "/stream/" in r.get("url", "") and r.get("status") == 206
                  and r.get("range", "").startswith("bytes=") and not r["range"].startswith("bytes=0-")]
        c.check(bool(ranged), f"seeking issued a range request answered 206: {list(seen.values())}")

        # The position is remembered across a reload.
        browser.evaluate("document.getElementById('player').pause()")
        time.sleep(0.3)
        saved = browser.evaluate(f"JSON.parse(localStorage.getItem('quillon-player:positions'))[{json.dumps(stream_url(MP4))}]")
        c.check(bool(saved) and saved["t"] > 20, f"the position is stored: {saved}")
        browser.page("Page.navigate", {"url": base})
        browser.wait_for("document.querySelectorAll('a.video-item').length === 2", what="the list after reload")
        c.check(bool(browser.evaluate(f"document.querySelector('{mp4_sel} .badge') !== null")),
                "the list marks the video as started")
        browser.click(mp4_sel)
        browser.wait_for("document.getElementById('player').readyState >= 1", what="metadata after reload")
        time.sleep(0.5)
        resumed = browser.evaluate("document.getElementById('player').currentTime")
        c.check(saved is not None and resumed >= saved["t"] - 2, f"playback resumes where it was left ({resumed:.1f})")

        # Search ignores letter case and accents.
        browser.evaluate("document.getElementById('search').focus()")
        browser.page("Input.insertText", {"text": "ubung"})
        browser.wait_for("document.querySelectorAll('a.video-item').length === 1", what="the search to filter")
        c.check(browser.evaluate("document.querySelector('.item-title').textContent") == "Übung 1 – clip.webm",
                "search finds the accented title")
        webm_sel = f'a.video-item[data-url="{stream_url(WEBM)}"]'
        browser.click(webm_sel)
        browser.wait_for("(() => { const v = document.getElementById('player'); return v.currentTime > 0.5; })()",
                         what="the WebM to play")
        c.check(True, "the VP9 WebM plays")

        # A phone-sized screen: nothing wider than the screen, list below the player.
        browser.page("Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 2,
                                                            "mobile": True})
        time.sleep(0.5)
        width = browser.evaluate("document.documentElement.scrollWidth")
        c.check(width <= 390, f"the page fits a phone screen (scroll width {width})")
        order = browser.evaluate("document.querySelector('.stage').getBoundingClientRect().top < "
                                 "document.querySelector('.library').getBoundingClientRect().top")
        c.check(bool(order), "on a phone the player sits above the list")
    except Exception as e:  # report every failure, then clean up
        c.check(False, f"{type(e).__name__}: {e}")
    finally:
        if browser:
            browser.close()
        player.terminate()
        try:
            player.wait(15)
        except subprocess.TimeoutExpired:
            player.kill()
        log.close()
        if c.failures:
            print(open(os.path.join(work, "player.log")).read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    if c.failures:
        print(f"{len(c.failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
