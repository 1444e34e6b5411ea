#!/usr/bin/env python3
"""The engine's web console in Debian's headless chromium, against the real
engine with its shipped plugins and real aria2c downloads from a local
server: paste two URLs and watch both finish with moving progress, stop and
resume a slow one, read its log, delete a task with and without its file, import a plugin archive and
save its advanced settings, probe a URL, list a playlist's variants and
extract audio from a finished download, start browser capture and see a
playlist fetched by a second browser through the proxy appear live, install and uninstall the capture CA
(into a temporary home's NSS database) and see its status flip, change a
setting that survives a reload, hostile names and log lines stay inert, and mode "server" asks for
the key and refuses a wrong one.
Screenshots at desktop and phone width are left in --out.

usage: console_browser_test.py --bin <build>/bin --plugins <build>/default-plugins --out <dir>
"""
import argparse
import base64
import http.server
import io
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "player"))
from cdp import Browser  # noqa: E402

HOSTILE = "<img src=x onerror=window.__pwned=1>"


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


class Origin:
    """Files served on 127.0.0.1 at a chosen pace, so a download lasts long
    enough to be seen moving, stopped and resumed. Each request ends within
    its pace; the server stops with the test."""

    def __init__(self, files):
        self.files = files  # path -> (bytes, bytes per second)
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(head=True)

            def do_GET(self):
                self.answer(head=False)

            def answer(self, head):
                entry = origin.files.get(self.path.split("?")[0])
                if entry is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data, rate = entry
                self.send_response(200)
                self.send_header("Content-Type", "video/mp4")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if head:
                    return
                chunk = max(1, rate // 20)
                try:
                    for i in range(0, len(data), chunk):
                        self.wfile.write(data[i:i + chunk])
                        time.sleep(0.05)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Engine:
    """unprivileged: the engine gets home as its HOME, so its trust stores
    (the NSS database) are a temporary folder's; as root it runs as nobody,
    since root's engine also writes the system's CA anchors."""

    def __init__(self, bin_dir, plugin_repo, home, mode=None, unprivileged=False):
        self.home = home
        for d in ("logs", "plugins", "downloads", "data"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        self.port = free_port()
        args = [os.path.join(bin_dir, "server"),
                "-config-path", os.path.join(home, "config.json"),
                "-db-path", os.path.join(home, "data"),
                "-plugins-path", os.path.join(home, "plugins"),
                "-logs-path", os.path.join(home, "logs"),
                "-default-download-path", os.path.join(home, "downloads"),
                "-ffmpeg-path", "/usr/bin/ffmpeg", "-ffprobe-path", "/usr/bin/ffprobe",
                "-port", str(self.port), "-default-plugin-repo", plugin_repo]
        if mode:
            args += ["-mode", mode]
        env = {k: v for k, v in os.environ.items()
               if k not in ("PORT", "HOST", "LOG_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}
        if unprivileged:
            env["HOME"] = home
            if os.geteuid() == 0:
                nobody = 65534
                for top, dirs, files in os.walk(home):
                    for n in [top] + [os.path.join(top, x) for x in dirs + files]:
                        os.chown(n, nobody, nobody)
                os.chmod(os.path.dirname(home), 0o755)
                args = ["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups", "--"] + args
        self.log = open(os.path.join(home, "engine.log"), "w")
        self.proc = subprocess.Popen(args, env=env, cwd=home, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}/"
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "api/v1/auth/is-setup", data=b"{}", timeout=2).read()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        raise RuntimeError("the engine did not start:\n" + self.tail())

    def call(self, path, body=None):
        req = urllib.request.Request(self.base + "api/v1/" + path, data=json.dumps(body or {}).encode(),
                                     headers={"Content-Type": "application/json"})
        env = json.loads(urllib.request.urlopen(req, timeout=30).read())
        if env.get("code") != "0":
            raise RuntimeError(f"{path}: {env}")
        return env.get("data")

    def tail(self):
        self.log.flush()
        try:
            return open(os.path.join(self.home, "engine.log"), errors="replace").read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        self.log.close()


def plugin_zip(kind):
    """A small importable package whose program is a shell script."""
    config = {"name": f"Console test {kind}", "type": kind, "version": "1.0.0", "author": "tests",
              "binName": "run.sh", "description": "imported from the console test",
              "schema": {"type": "object", "args": {"url": {"type": "string", "default": "{url}"}}}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("config.json", json.dumps(config))
        info = zipfile.ZipInfo("run.sh")
        info.external_attr = 0o100755 << 16
        z.writestr(info, "#!/bin/sh\necho imported\n")
    return buf.getvalue()


def screenshot(browser, path, width, height, mobile):
    browser.page("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                        "mobile": mobile})
    time.sleep(0.4)
    data = browser.page("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
    with open(path, "wb") as f:
        f.write(base64.b64decode(data))
    print(f"screenshot: {path}", flush=True)


def navigate(browser, url, ready):
    browser.page("Page.navigate", {"url": url})
    browser.wait_for(ready, what=f"{url} to show")


def fill(browser, selector, text):
    browser.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); e.focus(); e.value = ''; }})()")
    browser.page("Input.insertText", {"text": text})


def row_status(browser, url):
    return browser.evaluate(
        f"(() => {{ const r = [...document.querySelectorAll('#task-rows tr[data-id]')].find(r => r.querySelector('.url')"
        f" && r.querySelector('.url').textContent === {json.dumps(url)}); return r ? r.dataset.status : null; }})()")


def row_status_js(url):
    return (f"(() => {{ const r = [...document.querySelectorAll('#task-rows tr[data-id]')].find(r => r.querySelector('.url')"
            f" && r.querySelector('.url').textContent === {json.dumps(url)}); return r ? r.dataset.status : null; }})()")


def click_action(browser, url, action):
    browser.evaluate(
        f"(() => {{ const r = [...document.querySelectorAll('#task-rows tr[data-id]')].find(r => r.querySelector('.url')"
        f" && r.querySelector('.url').textContent === {json.dumps(url)});"
        f" r.querySelector('[data-action={json.dumps(action)}]').click(); }})()")


def page_load_ms(browser, url, ready):
    """Navigation start to load end of a fresh visit (cache disabled)."""
    browser.page("Network.setCacheDisabled", {"cacheDisabled": True})
    navigate(browser, url, ready)
    browser.wait_for("performance.getEntriesByType('navigation')[0].loadEventEnd > 0", what="the load event")
    ms = browser.evaluate("(() => { const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd - n.startTime; })()")
    browser.page("Network.setCacheDisabled", {"cacheDisabled": False})
    return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--plugins", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="console-browser-")
    c = Checks()
    fast = os.urandom(8 << 20)
    slow = os.urandom(24 << 20)
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip], check=True)
    master = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
              "low/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2400000,RESOLUTION=1280x720\nhigh/index.m3u8\n").encode()
    origin = Origin({"/one.mp4": (fast, 3 << 19), "/two.mp4": (fast, 3 << 19), "/slow.mp4": (slow, 1 << 20),
                     "/gone.mp4": (fast, 4 << 20), "/clip.mp4": (open(clip, "rb").read(), 64 << 20),
                     "/master.m3u8": (master, 1 << 20)})
    engine = None
    server_engine = None
    player = None
    browser = None
    try:
        engine = Engine(args.bin, args.plugins, os.path.join(work, "home"))
        browser = Browser()
        browser.page("Page.enable")
        browser.page("Runtime.enable")
        browser.page("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 900, "deviceScaleFactor": 1,
                                                            "mobile": False})
        navigate(browser, engine.base, "!!document.querySelector('#new-form')")
        c.check(browser.evaluate("document.querySelector('#nav-downloads').getAttribute('aria-current')") == "page",
                "the console opens on the downloads")

        # Two URLs pasted at once; progress is seen between 0 and 100.
        one, two = origin.url("/one.mp4"), origin.url("/two.mp4")
        fill(browser, "#new-urls", one + "\n" + two)
        browser.click("#new-submit")
        browser.wait_for("document.querySelectorAll('#task-rows tr[data-id]').length === 2", what="two task rows")
        seen = set()
        deadline = time.time() + 60
        while time.time() < deadline:
            figures = browser.evaluate("[...document.querySelectorAll('#task-rows .figures')].map(e => e.textContent)")
            seen.update(f.split("%")[0] for f in figures)
            if row_status(browser, one) == "success" and row_status(browser, two) == "success":
                break
            time.sleep(0.2)
        c.check(row_status(browser, one) == "success" and row_status(browser, two) == "success",
                "both pasted downloads reach success")
        moving = sorted(float(p) for p in seen if p and 0 < float(p) < 100)
        c.check(len(moving) >= 1, f"the progress shown moves: {sorted(seen)}")
        downloaded = sorted(os.listdir(os.path.join(engine.home, "downloads")))
        c.check(any(open(os.path.join(engine.home, "downloads", f), "rb").read() == fast for f in downloaded),
                f"the files arrived whole: {downloaded}")

        # Stop and resume a slow download; its log opens and follows.
        slow_url = origin.url("/slow.mp4")
        fill(browser, "#new-urls", slow_url)
        browser.click("#new-submit")
        browser.wait_for(f"document.querySelector('#task-rows tr[data-status=downloading]') !== null", what="the slow download")
        browser.wait_for(f"(() => {{ const f = document.querySelector('#task-rows tr[data-status=downloading] .figures');"
                         f" return f && parseFloat(f.textContent) > 0; }})()", what="slow progress above 0")
        click_action(browser, slow_url, "stop")
        browser.wait_for("[...document.querySelectorAll('#task-rows tr[data-status=stopped]')].length === 1",
                         what="the stopped task")
        click_action(browser, slow_url, "resume")
        click_action(browser, slow_url, "log")
        browser.wait_for("(() => { const l = document.querySelector('#log-text'); return l && l.textContent.includes('Task started'); })()",
                         what="the task log")
        c.check(True, "the task log opens with the run's lines")
        # The origin ignores ranges, so the resumed run cannot continue the
        # partial file: it has to start over and still end with the file whole.
        browser.wait_for(f"{row_status_js(slow_url)} === 'success'", timeout=240, what="the resumed download to succeed")
        slow_files = sorted(os.listdir(os.path.join(engine.home, "downloads")))
        c.check(any(open(os.path.join(engine.home, "downloads", f), "rb").read() == slow for f in slow_files),
                f"stop and resume from the task row: the file arrived whole ({slow_files})")

        # Hostile texts stay text: a task name and a log line with markup.
        engine.call("tasks/create", {"url": origin.url("/missing.mp4?" + "<script>window.__pwned=2</script>"),
                                     "name": HOSTILE, "downloadNow": True})
        browser.wait_for(f"[...document.querySelectorAll('#task-rows .title')].some(e => e.textContent === {json.dumps(HOSTILE)})",
                         what="the hostile name shown as text")
        browser.wait_for(f"[...document.querySelectorAll('#task-rows tr[data-status=failed]')].length >= 1", timeout=60,
                         what="the hostile task to fail")
        bad_url = [t["url"] for t in engine.call("tasks/list", {"page": 1, "pageSize": 50})["list"] if t["name"] == HOSTILE][0]
        click_action(browser, bad_url, "log")
        browser.wait_for("(() => { const l = document.querySelector('#log-text'); return l && l.textContent.includes('<script>'); })()",
                         what="a log line holding a script tag")
        inert = browser.evaluate("window.__pwned === undefined && document.querySelectorAll('#task-rows img, #log-text script, #log-text *').length === 0")
        c.check(bool(inert), "a hostile task name and log line stay inert text")

        # Delete from a row: first without the file (it stays on disk), then
        # one with its file, ticked in the confirmation (gone from disk).
        downloads = os.path.join(engine.home, "downloads")
        before = set(os.listdir(downloads))
        click_action(browser, one, "delete")
        browser.wait_for("!!document.querySelector('#delete-dialog[open]')", what="the delete confirmation")
        browser.click("#delete-confirm")
        browser.wait_for(f"![...document.querySelectorAll('#task-rows .url')].some(e => e.textContent === {json.dumps(one)})",
                         what="the task deleted without its file to leave the list")
        c.check(set(os.listdir(downloads)) == before, f"deleting without the file keeps it on disk: {sorted(before)}")
        gone = origin.url("/gone.mp4")
        engine.call("tasks/create", {"url": gone, "name": "to delete", "downloadNow": True})
        browser.wait_for(f"{row_status_js(gone)} === 'success'", timeout=60, what="the task to delete with its file")
        gone_file = os.path.join(downloads, "to delete.mp4")
        c.check(os.path.isfile(gone_file), f"the file to delete is on disk: {sorted(os.listdir(downloads))}")
        click_action(browser, gone, "delete")
        browser.wait_for("!!document.querySelector('#delete-dialog[open]')", what="the delete confirmation")
        screenshot(browser, os.path.join(args.out, "console-delete-confirm-desktop.png"), 1280, 900, False)
        browser.click("#delete-files")
        browser.click("#delete-confirm")
        browser.wait_for(f"![...document.querySelectorAll('#task-rows .url')].some(e => e.textContent === {json.dumps(gone)})",
                         what="the deleted task to leave the list")
        c.check(all(t["url"] != gone for t in engine.call("tasks/list", {"page": 1, "pageSize": 50})["list"]),
                "the deleted task is gone from the engine's list")
        left = sorted(f for f in os.listdir(downloads) if f.startswith("to delete"))
        c.check(left == [], f"delete one with its file: the file is gone from disk ({left})")
        screenshot(browser, os.path.join(args.out, "console-downloads-desktop.png"), 1280, 900, False)
        screenshot(browser, os.path.join(args.out, "console-downloads-phone.png"), 390, 844, True)
        width = browser.evaluate("document.documentElement.scrollWidth")
        c.check(width <= 390, f"the downloads fit a phone screen (scroll width {width})")
        # The same view in Simplified Chinese, drawn with a CJK font.
        browser.click("#lang-switch")
        browser.wait_for("document.documentElement.lang === 'zh-CN' && !!document.querySelector('#task-rows')",
                         what="the Chinese console")
        tab = browser.evaluate("document.querySelector('#nav-downloads').textContent")
        c.check(tab != "Downloads" and any("\u4e00" <= ch <= "\u9fff" for ch in tab), f"the tabs speak Chinese: {tab}")
        cjk = subprocess.run(["fc-list", ":lang=zh", "family"], capture_output=True, text=True).stdout.strip()
        c.check(bool(cjk), "a CJK font is installed for the Chinese screenshot")
        screenshot(browser, os.path.join(args.out, "console-downloads-zh-phone.png"), 390, 844, True)
        browser.click("#lang-switch")
        browser.wait_for("document.documentElement.lang === 'en' && !!document.querySelector('#task-rows')",
                         what="the English console again")
        browser.page("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 900, "deviceScaleFactor": 1,
                                                            "mobile": False})

        # Import a plugin archive through the file input.
        navigate(browser, engine.base + "#/plugins", "document.querySelectorAll('#plugin-cards .card').length >= 2")
        archive = os.path.join(work, "console-test.zip")
        with open(archive, "wb") as f:
            f.write(plugin_zip("console-test"))
        doc = browser.page("DOM.getDocument")
        node = browser.page("DOM.querySelector", {"nodeId": doc["root"]["nodeId"], "selector": "#plugin-file"})
        browser.page("DOM.setFileInputFiles", {"files": [archive], "nodeId": node["nodeId"]})
        browser.click("#plugin-import-run")
        browser.wait_for("document.querySelector('#plugin-cards .card[data-type=\"console-test\"]') !== null",
                         what="the imported plugin's card")
        c.check(any(p["type"] == "console-test" for p in engine.call("plugins/list", {"page": 1, "pageSize": 50})["list"]),
                "the imported plugin is installed")

        # The advanced settings form, built from the package's schema and
        # layout: the engine's refusal is shown, a valid value is stored.
        card = '#plugin-cards .card[data-type="aria2"]'
        browser.evaluate(f"[...document.querySelectorAll({json.dumps(card + ' button')})].find(b => b.textContent === 'Advanced settings').click()")
        limit = card + ' input[name="--max-download-limit"]'
        browser.wait_for(f"!!document.querySelector({json.dumps(limit)})", what="the settings form")
        groups = browser.evaluate(f"[...document.querySelectorAll({json.dumps(card + ' fieldset legend')})].map(e => e.textContent)")
        c.check(len(groups) >= 2, f"the form is grouped as the package lays it out: {groups}")
        fill(browser, limit, "lots")
        browser.evaluate(f"document.querySelector({json.dumps(card + ' form button[type=submit]')}).click()")
        browser.wait_for(f"!!document.querySelector({json.dumps(card + ' form .notice.error')})", what="the refusal of a bad value")
        fill(browser, limit, "2M")
        browser.evaluate(f"document.querySelector({json.dumps(card + ' form button[type=submit]')}).click()")
        browser.wait_for(f"!!document.querySelector({json.dumps(card + ' form .notice.ok')})", what="the saved settings")
        aria2 = [p for p in engine.call("plugins/list", {"page": 1, "pageSize": 50})["list"] if p["type"] == "aria2"][0]
        c.check(json.loads(aria2["advancedSettings"] or "{}") == {"--max-download-limit": "2M"},
                f"only the changed setting is stored: {aria2['advancedSettings']}")
        screenshot(browser, os.path.join(args.out, "console-plugins-desktop.png"), 1280, 900, False)

        # Tools: probe a URL, list a playlist's variants, extract audio
        # from a finished download as a job.
        clip_url = origin.url("/clip.mp4")
        engine.call("tasks/create", {"url": clip_url, "name": "clip", "downloadNow": True})
        navigate(browser, engine.base + "#/tools", "!!document.querySelector('#probe-url')")
        fill(browser, "#probe-url", clip_url)
        browser.click("#probe-run")
        browser.wait_for("!!document.querySelector('#probe-info') || !!document.querySelector('#probe-out .notice')", what="the probe")
        info = browser.evaluate("[...document.querySelectorAll('#probe-info dd')].map(e => e.textContent)")
        c.check(info is not None and info[:2] == ["00:03", "320x240"], f"the probe shows duration and resolution: {info}")
        fill(browser, "#probe-url", origin.url("/master.m3u8"))
        browser.click("#variants-run")
        browser.wait_for("document.querySelectorAll('#variant-table tbody tr').length === 2 || !!document.querySelector('#probe-out .notice')",
                         what="the variants")
        variants = browser.evaluate("[...document.querySelectorAll('#variant-table tbody tr .url')].map(e => e.textContent)")
        c.check(variants == [origin.url("/low/index.m3u8"), origin.url("/high/index.m3u8")],
                f"the playlist's variants are listed with absolute URLs: {variants}")
        deadline = time.time() + 60
        while time.time() < deadline:
            done = [t for t in engine.call("tasks/list", {"page": 1, "pageSize": 50, "filter": "done"})["list"]
                    if t["url"] == clip_url and t.get("assetId")]
            if done:
                break
            time.sleep(0.2)
        browser.page("Page.reload")
        browser.wait_for("document.querySelectorAll('#extract-asset option').length >= 1", what="the finished downloads to pick")
        browser.evaluate(f"(() => {{ const s = document.querySelector('#extract-asset'); s.value = {json.dumps(done[0]['assetId'] if done else '')}; }})()")
        browser.evaluate("document.querySelector('#extract-format').value = 'mp3'")
        chosen = browser.evaluate("document.querySelector('#extract-asset').value")
        c.check(bool(done) and chosen == done[0]["assetId"], f"the finished download is offered for extraction: {chosen}")
        browser.click("#extract-run")
        browser.wait_for("(() => { const b = document.querySelector('#job-box'); return b && /succeeded|failed|cancelled/.test(b.textContent); })()",
                         timeout=90, what="the extraction job to end")
        job_text = browser.evaluate("document.querySelector('#job-box').textContent")
        c.check("succeeded" in job_text and ".mp3" in job_text, f"audio extracted through an automation job: {job_text}")

        # Browser capture: started from the console, a second browser sends
        # a playlist request through the proxy and the source appears live.
        navigate(browser, engine.base + "#/capture", "!!document.querySelector('#capture-browser-toggle')")
        browser.click("#capture-browser-toggle")
        browser.wait_for("document.querySelector('#capture-browser') && document.querySelector('#capture-browser').dataset.running === 'true'",
                         what="browser capture to run")
        proxy = browser.evaluate("document.querySelector('#capture-browser .mono').textContent")
        second = os.path.join(work, "second-profile")
        fetcher = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   f"--user-data-dir={second}", f"--proxy-server={proxy}", "--proxy-bypass-list=<-loopback>",
                   "--dump-dom", origin.url("/master.m3u8")]
        if os.geteuid() == 0:
            fetcher.insert(1, "--no-sandbox")
        subprocess.run(fetcher, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        browser.wait_for(f"[...document.querySelectorAll('#source-rows tr[data-id] .url')].some(e => e.textContent === {json.dumps(origin.url('/master.m3u8'))})",
                         timeout=30, what="the captured playlist in the list")
        kind = browser.evaluate("document.querySelector('#source-rows tr[data-id]').dataset.type")
        c.check(kind == "quillon-core", f"the captured playlist is offered as a stream download ({kind})")
        screenshot(browser, os.path.join(args.out, "console-capture-desktop.png"), 1280, 900, False)
        browser.click("#capture-browser-toggle")
        browser.wait_for("document.querySelector('#capture-browser').dataset.running === 'false'", what="browser capture to stop")

        # The CA installed and removed from the console, on an engine whose
        # trust store is a temporary home's NSS database: the status shown
        # flips both ways and the machine's own stores are untouched.
        anchors = "/usr/local/share/ca-certificates"
        anchors_before = sorted((f, os.stat(os.path.join(anchors, f)).st_mtime_ns) for f in os.listdir(anchors)) \
            if os.path.isdir(anchors) else []
        ca_root = tempfile.mkdtemp(prefix="console-ca-")
        ca_engine = Engine(args.bin, args.plugins, os.path.join(ca_root, "home"), unprivileged=True)
        try:
            nssdb = os.path.join(ca_engine.home, ".pki", "nssdb")
            badge = "document.querySelector('#ca-box .badge')"
            navigate(browser, ca_engine.base + "#/capture", "!!document.querySelector('#ca-install')")
            c.check(browser.evaluate(f"{badge}.classList.contains('trusted')") is False, "the fresh CA is shown as not trusted")
            browser.click("#ca-install")
            browser.wait_for(f"{badge} && {badge}.classList.contains('trusted')", what="the CA shown as trusted")
            listed = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb], capture_output=True, text=True).stdout
            c.check("Quillon App Capture Root CA" in listed, "install puts the CA into the home's NSS database")
            screenshot(browser, os.path.join(args.out, "console-capture-ca-trusted-desktop.png"), 1280, 900, False)
            browser.click("#ca-uninstall")
            browser.wait_for(f"{badge} && !{badge}.classList.contains('trusted')", what="the CA shown as not trusted")
            listed = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb], capture_output=True, text=True).stdout
            c.check("Quillon App Capture Root CA" not in listed, "uninstall takes the CA out of the home's NSS database")
        finally:
            ca_engine.stop()
            shutil.rmtree(ca_root, ignore_errors=True)
        anchors_after = sorted((f, os.stat(os.path.join(anchors, f)).st_mtime_ns) for f in os.listdir(anchors)) \
            if os.path.isdir(anchors) else []
        c.check(anchors_after == anchors_before, "the machine's CA anchors are untouched")

        # A setting survives a reload.
        navigate(browser, engine.base + "#/settings", "!!document.querySelector('#set-max-runner')")
        fill(browser, "#set-max-runner", "3")
        browser.click("#settings-save")
        browser.wait_for("!!document.querySelector('#settings-form .notice.ok')", what="the saved notice")
        browser.page("Page.reload")
        browser.wait_for("(() => { const e = document.querySelector('#set-max-runner'); return e && e.value === '3'; })()",
                         what="the setting after a reload")
        c.check(engine.call("config/get")["maxRunner"] == 3, "maxRunner 3 is stored by the engine")

        # A hook with a secret is saved from the form; the form shows the
        # secret hidden, and saving the form again keeps it.
        hook = [{"url": "https://hooks.example/q", "events": ["download-success"], "secret": "console-secret"}]
        fill(browser, "#set-hooks", json.dumps(hook))
        browser.click("#settings-save")
        browser.wait_for("!!document.querySelector('#settings-form .notice.ok')", what="the saved hooks")
        browser.page("Page.reload")
        browser.wait_for("(() => { const e = document.querySelector('#set-hooks'); return e && e.value.includes('hooks.example'); })()",
                         what="the hooks after a reload")
        shown = browser.evaluate("document.querySelector('#set-hooks').value")
        c.check("console-secret" not in shown and "********" in shown, "the form shows the hook's secret hidden")
        browser.click("#settings-save")
        browser.wait_for("!!document.querySelector('#settings-form .notice.ok')", what="the saved form")
        with open(os.path.join(engine.home, "config.json")) as f:
            stored = json.load(f).get("hooks")
        c.check(stored == hook, "saving the form again keeps the hook's secret: %r" % (stored,))
        screenshot(browser, os.path.join(args.out, "console-settings-phone.png"), 390, 844, True)
        browser.page("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 900, "deviceScaleFactor": 1,
                                                            "mobile": False})

        # Mode "server": first-run setup, then a wrong key is refused.
        server_engine = Engine(args.bin, args.plugins, os.path.join(work, "server-home"), mode="server")
        navigate(browser, server_engine.base, "!!document.querySelector('#api-key')")
        c.check(browser.evaluate("document.documentElement.outerHTML.includes('apiKey') === false"),
                "the page itself carries no key")
        fill(browser, "#api-key", "correct horse battery")
        browser.click("#signin-submit")
        browser.wait_for("!!document.querySelector('#new-form')", what="the console after the first-run setup")
        c.check(browser.evaluate("sessionStorage.getItem('quillon.apiKey')") == "correct horse battery"
                and browser.evaluate("localStorage.getItem('quillon.apiKey')") is None,
                "the key is kept for the session only")
        browser.click("#sign-out")
        browser.wait_for("!!document.querySelector('#api-key')", what="the sign-in form")
        fill(browser, "#api-key", "wrong key")
        browser.click("#signin-submit")
        browser.wait_for("(() => { const m = document.querySelector('#signin-message'); return m && m.textContent.length > 0; })()",
                         what="the refusal")
        c.check(not browser.evaluate("!!document.querySelector('#new-form')"), "a wrong key is refused")
        fill(browser, "#api-key", "correct horse battery")
        browser.click("#signin-submit")
        browser.wait_for("!!document.querySelector('#new-form')", what="the console after signing in")
        c.check(True, "the right key signs in")

        # Load time beside the player's page, both fresh from their servers.
        videos = os.path.join(work, "videos")
        os.makedirs(videos)
        player_port = free_port()
        player = subprocess.Popen([os.path.join(args.bin, "quillon-player"), "-video-root", videos],
                                  env=dict(os.environ, HOST="127.0.0.1", PORT=str(player_port)), cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        player_base = f"http://127.0.0.1:{player_port}/"
        for _ in range(200):
            try:
                urllib.request.urlopen(player_base + "healthy", timeout=2).read()
                break
            except OSError:
                time.sleep(0.1)
        console_ms = [page_load_ms(browser, engine.base, "!!document.querySelector('#new-form')") for _ in range(3)]
        player_ms = [page_load_ms(browser, player_base, "document.readyState === 'complete'") for _ in range(3)]
        cm, pm = sorted(console_ms)[1], sorted(player_ms)[1]
        print(f"load time: console {cm:.1f} ms, player {pm:.1f} ms, ratio {cm / pm if pm else float('nan'):.2f}", flush=True)
    except Exception as e:  # report every failure, then clean up
        c.check(False, f"{type(e).__name__}: {e}")
    finally:
        if browser:
            browser.close()
        if player:
            player.terminate()
            player.wait(15)
        for e in (engine, server_engine):
            if e:
                if c.failures:
                    print(e.tail())
                e.stop()
        origin.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(c.failures) == 0 and 'all' or len(c.failures)} check(s) {'passed' if not c.failures else 'failed'}")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
