#!/usr/bin/env python3
"""Tells a live HLS stream from a finished one, and records a live one.

    live.py check [--header LINE]... [--proxy URL] URL
    live.py record --output DIR/NAME [--container mp4|mkv] [--from-start]
                   [--program N] [--ffmpeg PATH] [--header LINE]...
                   [--proxy URL] URL

yt-dlp fetches the fragments a live playlist lists at the moment it looks
and ends with a few seconds, so the launcher asks "check" first and hands a
live stream to "record" instead.

check: exit status 0 and "program=N" on standard output when URL is an HLS
playlist without #EXT-X-ENDLIST (a media playlist, or the variant with the
highest bandwidth of a master playlist, whose index N is ffmpeg's program
number for it); 1 for anything else, including a fetch that fails: the usual
download then runs and reports what is wrong.

record: prints "[quillon] live=True" and "[download] Destination: PATH"
(the engine's live and ready patterns), then runs ffmpeg on the stream,
copying it into PATH (NAME plus the container's extension; NAME-2, NAME-3
... when the file exists, so an earlier recording is never overwritten),
and prints "[download] Recording HH:MM:SS (SIZE) at RATE" as it grows.
MP4 is written fragmented, so the file plays even if the recorder is
killed. The recording ends when the stream does (the playlist gains
#EXT-X-ENDLIST, or stops growing for a while, or goes away) or on SIGTERM:
the engine's stop sends it to the whole process group, ffmpeg takes it as
the end of its input and closes the file, and this program waits for that.
Once the file is closed it prints "[quillon] Destination: PATH". Exit status
0 when the stream ended and something was recorded, 1 when nothing was
(with "[quillon] error: ..."), and death by SIGTERM after a stop.
"""
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

CHECK_TIMEOUT = 10  # seconds per playlist fetch
MAX_PLAYLIST = 4 << 20
# Reloads of a playlist that brings no new segment before ffmpeg takes the
# stream as ended.
HOLD_RELOADS = "20"


def parse_args(argv):
    opts = {"headers": [], "proxy": "", "output": "", "container": "mp4", "from_start": False,
            "program": -1, "ffmpeg": "ffmpeg", "url": ""}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--header", "--proxy", "--output", "--container", "--program", "--ffmpeg"):
            if i + 1 >= len(argv):
                raise ValueError("%s needs a value" % a)
            v = argv[i + 1]
            if a == "--header":
                opts["headers"].append(v)
            elif a == "--program":
                opts["program"] = int(v)
            else:
                opts[a[2:]] = v
            i += 2
        elif a == "--from-start":
            opts["from_start"] = True
            i += 1
        elif a == "--":
            opts["url"] = argv[i + 1] if i + 1 < len(argv) else ""
            break
        elif a.startswith("-"):
            raise ValueError("unknown option %s" % a)
        else:
            opts["url"] = a
            i += 1
    if not opts["url"]:
        raise ValueError("no URL given")
    return opts


def header_pairs(lines):
    pairs = []
    for line in lines:
        name, sep, value = line.partition(":")
        if sep and name.strip() and "\r" not in line and "\n" not in line:
            pairs.append((name.strip(), value.strip()))
    return pairs


def fetch(url, opts):
    if not url.lower().startswith(("http://", "https://")):
        raise ValueError("not an http(s) URL")
    handlers = []
    if opts["proxy"].lower().startswith(("http://", "https://")):
        handlers.append(urllib.request.ProxyHandler({"http": opts["proxy"], "https": opts["proxy"]}))
    elif opts["proxy"]:
        raise ValueError("proxy scheme not supported here")
    else:
        handlers.append(urllib.request.ProxyHandler({}))
    req = urllib.request.Request(url, headers=dict(header_pairs(opts["headers"])))
    with urllib.request.build_opener(*handlers).open(req, timeout=CHECK_TIMEOUT) as resp:
        return resp.geturl(), resp.read(MAX_PLAYLIST + 1)[:MAX_PLAYLIST].decode("utf-8", "replace")


def best_variant(text, base):
    """Index and URL of the highest-bandwidth variant of a master playlist."""
    best, index, bandwidth, pending = None, -1, -1, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXT-X-STREAM-INF:"):
            pending = 0
            for attr in line.split(":", 1)[1].split(","):
                key, _, value = attr.partition("=")
                if key.strip() == "BANDWIDTH" and value.strip().isdigit():
                    pending = int(value)
        elif line and not line.startswith("#") and pending is not None:
            index += 1
            if pending > bandwidth:
                best, bandwidth = (index, urllib.parse.urljoin(base, line)), pending
            pending = None
    return best


def check(opts):
    program = live_program(opts)
    if program is None:
        return 1
    print("program=%d" % program)
    return 0


def live_program(opts):
    """ffmpeg's program number of the live stream at opts["url"], None when
    it is no live HLS stream or cannot be read."""
    try:
        final_url, text = fetch(opts["url"], opts)
        if not text.lstrip("\ufeff").startswith("#EXTM3U"):
            return None
        program = 0
        if "#EXT-X-STREAM-INF:" in text:
            variant = best_variant(text, final_url)
            if variant is None:
                return None
            program, media_url = variant
            _, text = fetch(media_url, opts)
        if "#EXT-X-ENDLIST" in text or "#EXT-X-PLAYLIST-TYPE:VOD" in text or "#EXTINF" not in text:
            return None
    except Exception:
        return None
    return program


def free_path(base, ext):
    path = base + ext
    n = 2
    while os.path.lexists(path):
        path = "%s-%d%s" % (base, n, ext)
        n += 1
    return path


def size_text(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return "%.2f%s" % (n, unit)
        n /= 1024.0
    return "%dB" % n


def clock_text(us):
    s = max(int(us // 1000000), 0)
    return "%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)


def record(opts):
    out = sys.stdout
    if not opts["output"]:
        out.write("[quillon] error: no output given (--output)\n")
        return 2
    mp4 = opts["container"] != "mkv"
    path = free_path(opts["output"], ".mp4" if mp4 else ".mkv")
    args = [opts["ffmpeg"], "-hide_banner", "-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
            "-m3u8_hold_counters", HOLD_RELOADS]
    pairs = header_pairs(opts["headers"])
    if pairs:
        args += ["-headers", "".join("%s: %s\r\n" % p for p in pairs)]
    if opts["proxy"]:
        args += ["-http_proxy", opts["proxy"]]
    if opts["from_start"]:
        args += ["-live_start_index", "0"]
    # Only the network protocols a playlist may name; never local files.
    args += ["-protocol_whitelist", "http,https,httpproxy,tcp,tls,crypto", "-i", opts["url"]]
    args += ["-map", "0:p:%d" % opts["program"] if opts["program"] >= 0 else "0", "-c", "copy"]
    if mp4:
        # Fragments from the first packet on: a cut file still plays.
        args += ["-bsf:a", "aac_adtstoasc", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"]
    else:
        args += ["-f", "matroska"]
    args.append(path)

    # The stop reaches ffmpeg too, being sent to the whole group; a second
    # one from here would make it abandon the file's closing.
    stopped = []
    signal.signal(signal.SIGTERM, lambda signum, frame: stopped.append(signum))
    out.write("[quillon] live=True\n[download] Destination: %s\n" % path)
    out.flush()
    try:
        child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        out.write("[quillon] error: cannot start %s: %s\n" % (opts["ffmpeg"], e.strerror))
        return 2
    fields, last_error = {}, ""
    started = time.monotonic()
    for raw in iter(child.stdout.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        key, sep, value = line.partition("=")
        if sep and key and " " not in key:
            fields[key] = value.strip()
            if key != "progress":
                continue
            size = int(fields.get("total_size", "0")) if fields.get("total_size", "").isdigit() else 0
            # ffmpeg writes in large steps: the rate is the average so far.
            rate = size / max(time.monotonic() - started, 1e-3)
            us = fields.get("out_time_us", "0")
            us = int(us) if us.lstrip("-").isdigit() else 0
            out.write("[download] Recording %s (%s) at %s/s\n" % (clock_text(us), size_text(size), size_text(rate)))
        elif line.strip():
            last_error = line.strip()
            out.write(line + "\n")
        out.flush()
    status = child.wait()
    recorded = os.path.isfile(path) and os.path.getsize(path) > 0
    if recorded:
        out.write("[quillon] Destination: %s\n" % path)
    elif not stopped:
        out.write("[quillon] error: live recording failed: %s\n" % (last_error or "ffmpeg exit status %d" % status))
    out.flush()
    if stopped:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
    return 0 if recorded else 1


def main(argv):
    if len(argv) < 2 or argv[1] not in ("check", "record"):
        sys.stdout.write("[quillon] error: live.py needs check or record\n")
        return 2
    try:
        opts = parse_args(argv[2:])
    except ValueError as e:
        sys.stdout.write("[quillon] error: %s\n" % e)
        return 2
    return check(opts) if argv[1] == "check" else record(opts)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
