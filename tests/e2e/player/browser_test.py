#!/usr/bin/env python3
"""The player's page in Debian's headless chromium: lists a folder of videos
made by ffmpeg (names with spaces and non-ASCII letters), plays one, seeks
(which must issue a range request answered 206), remembers the position
across a reload, filters by search and fits a phone screen. Then a library
of 34 videos, in folder and in database mode: names with %, %25, #, ?,
spaces and non-ASCII letters play, thumbnails with durations come from the
cache folder, sorting, the task's name as title, a refused file explained,
the "Resumed at" caption cleared at the end, and filter chips that keep
their size.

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


# Names a URL must carry intact: each is a copy of the small WebM.
ODD_NAMES = ["50% off.webm", "%25 literal.webm", "a#b.webm", "what?.webm", "two  spaces.webm", "映画 Été.webm"]


def make_library(root, webm_source, mp4_source):
    os.makedirs(os.path.join(root, "more"))
    for name in ODD_NAMES:
        shutil.copy(webm_source, os.path.join(root, name))
    # Enough entries that the list has to scroll.
    for i in range(25):
        shutil.copy(webm_source, os.path.join(root, "more", f"copy {i:02d}.webm"))
    shutil.copy(mp4_source, os.path.join(root, "long.mp4"))
    shutil.copy(webm_source, os.path.join(root, "doomed.webm"))
    # Sizes and dates that sorting can tell apart.
    with open(os.path.join(root, "big.webm"), "wb") as out, open(webm_source, "rb") as src:
        out.write(src.read() + b"\0" * 4096)
    now = time.time()
    for i, name in enumerate(sorted(os.listdir(root))):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            os.utime(path, (now - 1000 + i, now - 1000 + i))
    os.utime(os.path.join(root, "long.mp4"), (now, now))


def make_db(path, root):
    """The engine's task table, as far as the player reads it."""
    import sqlite3
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE download_tasks (id TEXT PRIMARY KEY, name TEXT, type TEXT, url TEXT, folder TEXT, "
               "headers TEXT, is_live INTEGER, status TEXT, file_path TEXT, log TEXT, created_date TEXT, "
               "updated_date TEXT, deleted_at TEXT)")
    files = []
    for dirpath, _, names in os.walk(root):
        files += [os.path.join(dirpath, n) for n in names]
    for i, f in enumerate(sorted(files)):
        rel = os.path.relpath(f, root)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S+00:00", time.gmtime(time.time() - 1000 + i))
        db.execute("INSERT INTO download_tasks VALUES (?, ?, 'aria2', ?, '', '', 0, 'success', ?, '', ?, ?, NULL)",
                   (f"t{i:03d}", "Task " + rel, "https://example.test/" + str(i), f, stamp, stamp))
    db.commit()
    db.close()


def start_player(player_path, work, args, port):
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), XDG_CACHE_HOME=os.path.join(work, "cache"))
    log = open(os.path.join(work, f"player-{port}.log"), "w")
    proc = subprocess.Popen([player_path] + args, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=work)
    base = f"http://127.0.0.1:{port}/"
    for _ in range(200):
        try:
            urllib.request.urlopen(base + "healthy", timeout=2).read()
            break
        except OSError:
            time.sleep(0.1)
    return proc, log, base


def check_library(c, browser, base, library, mode):
    """The 34-video library in one mode."""
    want = 34
    names_js = "[...document.querySelectorAll('.item-title')].map(e => e.textContent)"
    browser.page("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                                                        "mobile": False})
    browser.evaluate("localStorage.clear()")
    browser.page("Page.navigate", {"url": base})
    browser.wait_for(f"document.querySelectorAll('a.video-item').length === {want}", what=f"{mode}: the library")
    titles = browser.evaluate(names_js)
    prefix = "Task " if mode == "database" else ""
    c.check(titles[0] == prefix + "long.mp4", f"{mode}: newest first: {titles[:3]}")
    if mode == "database":
        c.check(all(t.startswith("Task ") for t in titles), f"{mode}: titles are the tasks' names: {titles[:3]}")

    # Thumbnails from ffmpeg, with durations, for every entry.
    browser.wait_for(f"document.querySelectorAll('.thumb img').length === {want}", timeout=240,
                     what=f"{mode}: thumbnails")
    durations = browser.evaluate("[...document.querySelectorAll('.thumb .duration')].map(e => e.textContent)")
    c.check(len(durations) == want and "0:30" in durations and "0:04" in durations,
            f"{mode}: thumbnails carry durations: {sorted(set(durations))}")
    cached = [n for _, _, ns in os.walk(os.path.join(os.path.dirname(library), "cache")) for n in ns if n.endswith(".jpg")]
    c.check(len(cached) >= want, f"{mode}: thumbnails are cached in the cache folder ({len(cached)})")
    beside = [n for _, _, ns in os.walk(library) for n in ns if n.endswith(".jpg")]
    c.check(not beside, f"{mode}: nothing is written beside the videos: {beside}")
    meta = browser.evaluate("document.querySelector('a.video-item .item-meta').textContent")
    c.check("MB" in meta or "KB" in meta, f"{mode}: size and date beside the title: {meta}")

    # Filter chips keep their size in a long list.
    heights = browser.evaluate("[...document.querySelectorAll('.chip')].map(e => e.getBoundingClientRect().height)")
    c.check(all(hgt >= 24 for hgt in heights), f"{mode}: filter chips keep their size with {want} videos: {heights}")

    # Sorting.
    browser.evaluate("(() => { const s = document.getElementById('sort'); s.value = 'name'; "
                     "s.dispatchEvent(new Event('change')); })()")
    by_name = browser.evaluate(names_js)
    c.check(by_name[0] == prefix + "%25 literal.webm", f"{mode}: sorted by name: {by_name[:3]}")
    browser.evaluate("(() => { const s = document.getElementById('sort'); s.value = 'size'; "
                     "s.dispatchEvent(new Event('change')); })()")
    by_size = browser.evaluate(names_js)
    c.check(by_size[:2] == [prefix + "long.mp4", prefix + "big.webm"], f"{mode}: sorted by size: {by_size[:3]}")

    # Every odd name plays.
    for name in ODD_NAMES:
        sel = f'a.video-item[data-url="{stream_url(name)}"]'
        try:
            browser.click(sel)
            browser.wait_for("(() => { const v = document.getElementById('player'); return v.currentTime > 0.3; })()",
                             timeout=30, what=name)
            c.check(browser.evaluate("document.querySelector('.notice').hidden"), f"{mode}: {name!r} plays")
        except Exception as e:  # keep checking the other names
            c.check(False, f"{mode}: {name!r} plays: {e}")

    # The caption: "Resumed at" while resumed, gone once played to the end.
    long_url = stream_url("long.mp4")
    # The click plays it through a hash change, a task of its own: until then
    # the player still holds the previous video, whose metadata is loaded.
    # Seeking that one would leave long.mp4 playing from 0 and its stored
    # position creeping past 19 s on its own, never at 0:20.
    long_loaded = ("(() => { const v = document.getElementById('player');"
                   f" return v.currentSrc.endsWith('/' + {json.dumps(long_url)}) && v.readyState >= 1; }})()")
    browser.click(f'a.video-item[data-url="{long_url}"]')
    browser.wait_for(long_loaded, what=f"{mode}: long.mp4 metadata")
    browser.evaluate("(() => { const v = document.getElementById('player'); v.pause(); v.currentTime = 20; })()")
    browser.wait_for("(() => { const v = document.getElementById('player');"
                     " const p = JSON.parse(localStorage.getItem('quillon-player:positions') || '{}')"
                     f"[{json.dumps(long_url)}]; return v.paused && !v.seeking && p && p.t >= 19; }})()",
                     what=f"{mode}: the stored position")
    # The old page answers the list's count as well until the new one is in.
    browser.evaluate("window.__before_reload = true")
    browser.page("Page.navigate", {"url": base})
    browser.wait_for(f"!window.__before_reload && document.querySelectorAll('a.video-item').length === {want}",
                     what=f"{mode}: reload")
    browser.click(f'a.video-item[data-url="{long_url}"]')
    browser.wait_for("document.querySelector('.stage-meta').textContent.includes('Resumed at 0:20')",
                     what=f"{mode}: the resumed caption")
    browser.evaluate("(() => { const v = document.getElementById('player'); v.currentTime = v.duration - 0.5; "
                     "v.play(); })()")
    browser.wait_for("document.getElementById('player').ended", timeout=30, what=f"{mode}: the end")
    caption = browser.evaluate("document.querySelector('.stage-meta').textContent")
    c.check("Resumed" not in caption, f"{mode}: the caption is cleared at the end: {caption!r}")

    # A file gone since the list was read: the server's refusal is named.
    doomed = os.path.join(library, "doomed.webm")
    if os.path.exists(doomed):
        os.remove(doomed)
    try:
        browser.click(f'a.video-item[data-url="{stream_url("doomed.webm")}"]')
        browser.wait_for("!document.querySelector('.notice').hidden", what=f"{mode}: the notice")
        notice = browser.evaluate("document.querySelector('.notice').textContent")
        c.check("server refused" in notice and "404" in notice, f"{mode}: the notice names the refusal: {notice!r}")
    finally:
        shutil.copy2(os.path.join(library, "a#b.webm"), doomed)  # with its old date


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
        c.check(titles == ["Übung 1 – clip.webm", "Concert à Paris.mp4"], f"the page lists the newest first: {titles}")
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

        library = os.path.join(work, "library")
        make_library(library, os.path.join(videos, WEBM), os.path.join(videos, MP4))
        make_db(os.path.join(work, "data.db"), library)
        for mode, extra in [("folder", []), ("database", ["-db-path", os.path.join(work, "data.db")])]:
            proc, plog, lbase = start_player(args.player, work, ["-video-root", library] + extra, free_port())
            try:
                check_library(c, browser, lbase, library, mode)
            except Exception as e:
                c.check(False, f"{mode}: {type(e).__name__}: {e}")
            finally:
                proc.terminate()
                proc.wait(15)
                plog.close()
                if c.failures:
                    print(open(plog.name).read()[-3000:])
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
