"""The request guard in Debian's headless chromium against the real engine:
pages of other local origins try fetch and form posts and are refused, a
page from a listed origin and the engine's own console page get through, and
a name rebound to 127.0.0.1 reaches nothing."""
import argparse
import http.server
import json
import os
import shutil
import socketserver
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "player"))
sys.path.insert(0, os.path.join(here, "..", "console"))
from cdp import Browser  # noqa: E402
from console_browser_test import Checks, Engine, free_port  # noqa: E402

# What a hostile page does: a simple (no preflight) fetch, a JSON fetch that
# reads config/get, and a form post, each reporting what it saw.
ATTACK = """<!doctype html><meta charset=utf-8><body>
<iframe name=sink></iframe>
<form id=f method=post target=sink enctype=text/plain action="ENGINE/api/v1/tasks/create">
<input name='{"url":"http://127.0.0.1:1/evil.mp4","name":"evil","x":"' value='"}'></form>
<script>
window.results = {};
(async () => {
  try {
    await fetch("ENGINE/api/v1/config/set", {method: "POST", mode: "no-cors",
      headers: {"Content-Type": "text/plain"}, body: JSON.stringify({proxy: "http://evil:1", downloadProxySwitch: true})});
    results.simple = "sent";
  } catch (e) { results.simple = "blocked"; }
  try {
    const r = await fetch("ENGINE/api/v1/config/get", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: "{}"});
    const env = await r.json();
    results.read = env.code === "0" && env.data && "apiKey" in env.data ? "read" : "status " + r.status;
  } catch (e) { results.read = "blocked"; }
  try {
    const r = await fetch("ENGINE/api/v1/config/set", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({maxConversionRunner: 7})});
    const env = await r.json();
    results.write = env.code === "0" ? "written" : "code " + env.code;
  } catch (e) { results.write = "blocked"; }
  document.querySelector("iframe").onload = () => { results.form = "posted"; };
  document.getElementById("f").submit();
  setTimeout(() => { results.form = results.form || "posted"; results.done = true; }, 1500);
})();
</script>"""


class Page:
    """One page served from its own origin on 127.0.0.1."""

    def __init__(self, html, port=None):
        body = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.port = port or free_port()
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_page(browser, url):
    browser.page("Page.navigate", {"url": url})
    browser.wait_for("window.results && window.results.done === true", timeout=30, what="the page's attempts")
    return browser.evaluate("JSON.stringify(window.results)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--plugins", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="guard-browser-")
    c = Checks()
    engine = browser = None
    pages = []
    try:
        listed_port = free_port()
        home = os.path.join(work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump({"mode": "electron", "allowedOrigins": [f"http://127.0.0.1:{listed_port}"]}, f)
        engine = Engine(args.bin, args.plugins, home)
        base = engine.base.rstrip("/")
        hostile = Page(ATTACK.replace("ENGINE", base))
        pages.append(hostile)
        # The listed page comes from the port written in the file.
        listed = Page(ATTACK.replace("ENGINE", base), listed_port)
        pages.append(listed)

        browser = Browser(extra_args=["--host-resolver-rules=MAP rebound.test 127.0.0.1"])
        browser.page("Page.enable")
        browser.page("Runtime.enable")

        got = json.loads(run_page(browser, hostile.origin + "/"))
        cfg = engine.call("config/get")
        tasks = engine.call("tasks/list", {"page": 1, "pageSize": 10})
        c.check(cfg.get("proxy", "") == "" and cfg.get("downloadProxySwitch") is False,
                f"a simple cross-site fetch changes no setting ({got})")
        c.check(got.get("read") == "blocked", f"another origin cannot read config/get ({got.get('read')})")
        c.check(got.get("write") == "blocked" and cfg.get("maxConversionRunner") == 2,
                f"another origin cannot write with JSON either ({got.get('write')})")
        c.check(tasks.get("total") == 0, f"a cross-site form post creates no task ({tasks.get('total')})")

        got = json.loads(run_page(browser, listed.origin + "/"))
        cfg = engine.call("config/get")
        c.check(got.get("read") == "read", f"the listed origin reads config/get ({got.get('read')})")
        c.check(got.get("write") == "written" and cfg.get("maxConversionRunner") == 7,
                f"the listed origin writes config/set ({got.get('write')})")
        c.check(engine.call("tasks/list", {"page": 1, "pageSize": 10}).get("total") == 0,
                "a text/plain form stays refused even from the listed origin")

        # The engine's own page (the console) works as before.
        browser.page("Page.navigate", {"url": engine.base})
        browser.wait_for("document.readyState === 'complete'", what="the console page")
        own = browser.evaluate("""(async () => {
            const r = await fetch('/api/v1/config/set', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                  body: JSON.stringify({maxConversionRunner: 3})});
            return (await r.json()).code; })()""")
        c.check(own == "0" and engine.call("config/get").get("maxConversionRunner") == 3,
                f"the engine's own origin writes config/set ({own})")

        # DNS rebinding: a name that resolves to 127.0.0.1 is not the engine.
        browser.page("Page.navigate", {"url": f"http://rebound.test:{engine.port}/"})
        browser.wait_for("document.readyState === 'complete'", what="the rebound page")
        text = browser.evaluate("document.body ? document.body.innerText : ''")
        c.check("host not allowed" in text, f"a rebound name is refused ({text[:60]!r})")
    finally:
        if browser:
            browser.close()
        for p in pages:
            p.close()
        if engine:
            engine.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: " + ", ".join(c.failures) if c.failures else "all checks passed", flush=True)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
