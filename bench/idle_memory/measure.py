"""Starts a program, waits for its first HTTP answer (or a start-up line),
lets it idle and reads its resident memory; the engine and nginx in turn."""
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

IDLE_SECONDS = 1.0
LOG_LINE_GRACE = 2.0  # how long to keep polling HTTP after the start-up line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, path):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
        conn.request("GET", path)
        conn.getresponse().read()
        conn.close()
        return True
    except OSError:
        return False


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_once(cmd, port, path, marker):
    seen = {}
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def read():
        for raw in proc.stdout:
            if marker and marker in raw.decode(errors="replace") and "line" not in seen:
                seen["line"] = time.perf_counter() - start

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    answered = None
    deadline = start + 30
    while time.perf_counter() < deadline and proc.poll() is None:
        if answers(port, path):
            answered = time.perf_counter() - start
            break
        if "line" in seen and time.perf_counter() - start - seen["line"] > LOG_LINE_GRACE:
            break
        time.sleep(0.002)
    if proc.poll() is not None:
        raise SystemExit(f"{cmd[0]} ended early with status {proc.returncode}")
    time.sleep(IDLE_SECONDS)
    rss = rss_kb(proc.pid)
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(timeout=30)
    reader.join(timeout=5)
    if answered is not None:
        return rss, answered, "first answer", status
    if "line" in seen:
        return rss, seen["line"], "start-up line", status
    raise SystemExit(f"{cmd[0]} neither answered nor logged {marker!r}")


def engine_cmd(server, work, port):
    ffmpeg = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
    return [server, "-config-path", f"{work}/config.json", "-logs-path", f"{work}/logs",
            "-db-path", f"{work}/data", "-plugins-path", f"{work}/plugins",
            "-default-download-path", f"{work}/downloads", "-ffmpeg-path", ffmpeg,
            "-port", str(port), "-mode", "electron"]


def nginx_cmd(work, port):
    conf = f"{work}/nginx.conf"
    temp = f"{work}/nginx-temp"
    os.makedirs(temp, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body; proxy_temp_path {temp}/proxy; fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  server {{ listen 127.0.0.1:{port}; location / {{ return 200 "ok"; }} }}
}}
""")
    return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", work, "-c", conf, "-e", f"{work}/nginx-error.log"]


def measure(name, make_cmd, path, marker, runs):
    rss, secs, kinds, statuses = [], [], set(), set()
    for _ in range(runs):
        with tempfile.TemporaryDirectory(prefix="quillon-bench-") as work:
            port = free_port()
            r, t, kind, status = run_once(make_cmd(work, port), port, path, marker)
            rss.append(r)
            secs.append(t)
            kinds.add(kind)
            statuses.add(status)
    return {"name": name, "rss": statistics.median(rss), "ms": statistics.median(secs) * 1000,
            "kind": "/".join(sorted(kinds)), "status": sorted(statuses)}


def main():
    server, runs = sys.argv[1], int(sys.argv[2])
    engine = measure("server", lambda w, p: engine_cmd(server, w, p), "/api/v1/healthy",
                     "Starting HTTP server", runs)
    peer = measure("nginx", nginx_cmd, "/", None, runs)
    print(f"idle footprint, median of {runs} runs, {IDLE_SECONDS:.0f} s idle before reading VmRSS")
    print(f"{'program':8} {'RSS MB':>8} {'start ms':>9}  measured to      exit status")
    for m in (engine, peer):
        print(f"{m['name']:8} {m['rss'] / 1024:8.2f} {m['ms']:9.1f}  {m['kind']:15}  {m['status']}")
    print(f"ratio server/nginx: RSS {engine['rss'] / peer['rss']:.2f}, start {engine['ms'] / peer['ms']:.2f}")
    print(f"target: server RSS below 15 MB: {'met' if engine['rss'] < 15 * 1024 else 'NOT met'}")


if __name__ == "__main__":
    main()
