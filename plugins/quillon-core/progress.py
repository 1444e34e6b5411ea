#!/usr/bin/env python3
"""Runs yt-dlp and turns its per-part progress into one overall progress.

    progress.py [--state DIR NAME] YT-DLP [ARGUMENT]...

yt-dlp reports progress per downloaded part: a stream with separate video
and audio is two parts, each going from 0 to 100%, and with concurrent
fragments every fragment thread prints its own, often lower, figure. This
filter keeps yt-dlp's "[download] N% of ..." lines as they are but replaces
N with the progress of the whole download, which only ever grows. The
number of parts comes from the "[quillon] formats=ID+ID" line the launcher
asks yt-dlp to print before the transfer; a part ends with yt-dlp's
"[download] 100% of SIZE in TIME" line. A playlist's entries, announced
by "[quillon] entry=INDEX/COUNT" lines, each take an equal share of the
whole. All other lines pass unchanged.
The exit status is yt-dlp's.

The launcher has yt-dlp abort when a fragment stays unavailable after its
retries (a gapped file is no download). yt-dlp's own words for it ("ERROR:
fragment 5 not found, unable to continue") name neither the count nor the
cause, so once such a run has ended this filter adds, as its last line,
"[quillon] error: fragment 5 of 10 unavailable: HTTP 404": the last error
line is the one the engine keeps as the task's reason. The partial and
yt-dlp's fragment state stay, so a later start fetches only what is missing.
With concurrent fragments yt-dlp now and then records the lost fragment as
done in its state file (NAME.*.ytdl in DIR, given by --state) although it
never reached the partial, so the next start would skip it: the filter
sets the state back to the fragments before the lost one, which are the
ones the partial holds (yt-dlp appends fragments in order).

A stop sends SIGTERM to the whole process group: yt-dlp gets it too and
ends, keeping its partial file and fragment state for --continue. This
filter outlives it, so that the engine sees the run end only once yt-dlp
is gone and a restart never races the stopped one.
"""
import json
import os
import re
import signal
import subprocess
import sys

PROGRESS = re.compile(rb"^\[download\]\s+([0-9]+(?:\.[0-9]+)?)%(.*)$", re.S)
PART_DONE = re.compile(rb"^\s+of\s+~?\s*\S+\s+in\s")
FORMATS = re.compile(rb"^\[quillon\] formats=(\S+)")
ENTRY = re.compile(rb"^\[quillon\] entry=([0-9]+)/([0-9]+)\s*$")
# yt-dlp runs quietly (--print), so the count comes from the progress lines.
TOTAL_FRAGMENTS = re.compile(rb"^\[download\] .*\(frag \d+/(\d+)\)")
FRAGMENT_ERROR = re.compile(rb"Got error: (.*?)\.? (?:Retrying fragment|Giving up after)")
FRAGMENT_LOST = re.compile(rb"^ERROR: fragment (\d+) not found, unable to continue")
HTTP_ERROR = re.compile(rb"^HTTP Error (\d+)")


class FragmentFailure:
    """The fragment yt-dlp gave up on, and why."""

    def __init__(self):
        self.total = None
        self.cause = None
        self.lost = None

    def line(self, raw):
        body = raw.rstrip(b"\r\n")
        total = TOTAL_FRAGMENTS.match(body)
        if total:
            self.total = int(total.group(1))
            return
        error = FRAGMENT_ERROR.search(body)
        if error:
            self.cause = error.group(1).strip()
            return
        lost = FRAGMENT_LOST.match(body)
        if lost:
            self.lost = int(lost.group(1))

    def reason(self):
        if self.lost is None:
            return None
        where = "fragment %d" % self.lost
        if self.total:
            where += " of %d" % self.total
        cause = self.cause or b"no answer"
        http = HTTP_ERROR.match(cause)
        if http:
            cause = b"HTTP " + http.group(1)
        return "%s unavailable: %s" % (where, cause.decode("utf-8", "replace"))


class Progress:
    def __init__(self):
        self.parts = 1
        self.done = 0
        self.best = 0.0
        # The entry under way (from 0) and the number of entries.
        self.entry = 0
        self.entries = 1

    def line(self, raw):
        body = raw.rstrip(b"\r\n")
        ending = raw[len(body):]
        entry = ENTRY.match(body)
        if entry:
            count = max(int(entry.group(2)), 1)
            self.entry = min(max(int(entry.group(1)) - 1, 0), count - 1)
            self.entries = count
            self.parts = 1
            self.done = 0
            return raw
        formats = FORMATS.match(body)
        if formats:
            self.parts = formats.group(1).count(b"+") + 1
            return raw
        m = PROGRESS.match(body)
        if not m:
            return raw
        percent = min(max(float(m.group(1)), 0.0), 100.0)
        if PART_DONE.match(m.group(2)):
            self.done += 1
            overall = 100.0 * min(self.done, self.parts) / self.parts
        elif self.done >= self.parts:
            overall = 100.0
        else:
            overall = (100.0 * self.done + percent) / self.parts
        overall = (100.0 * self.entry + overall) / self.entries
        self.best = max(self.best, overall)
        return b"[download] %5.1f%%" % self.best + m.group(2) + ending


def rewind_state(state, lost):
    """Points yt-dlp's fragment state files NAME.*.ytdl in DIR back at
    fragment `lost` (counted from 1) where they went past it."""
    if not state or lost is None:
        return
    folder, name = state
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        if not (entry.startswith(name + ".") and entry.endswith(".ytdl")):
            continue
        path = os.path.join(folder, entry)
        try:
            with open(path) as f:
                doc = json.load(f)
            current = doc["downloader"]["current_fragment"]
            if int(current.get("index", 0)) > lost - 1:
                current["index"] = lost - 1
                with open(path + ".tmp", "w") as f:
                    json.dump(doc, f)
                os.replace(path + ".tmp", path)
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            continue


def main(argv, watch=None):
    """Runs argv[1:] with its output filtered; watch, when given, sees every
    raw line first (a launcher that acts on what yt-dlp prints)."""
    state = None
    if len(argv) >= 4 and argv[1] == "--state":
        state = (argv[2], argv[3])
        argv = argv[:1] + argv[4:]
    if len(argv) < 2:
        sys.stdout.write("[quillon] error: progress.py needs the program to run\n")
        return 2
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    # A handler, not SIG_IGN: an ignored signal would stay ignored in yt-dlp.
    signal.signal(signal.SIGTERM, lambda signum, frame: None)
    try:
        child = subprocess.Popen(argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    except OSError as e:
        sys.stdout.write("[quillon] error: cannot start %s: %s\n" % (argv[1], e.strerror))
        return 2
    progress = Progress()
    failure = FragmentFailure()
    out = sys.stdout.buffer
    for raw in iter(child.stdout.readline, b""):
        if watch is not None:
            watch(raw)
        failure.line(raw)
        out.write(progress.line(raw))
        out.flush()
    status = child.wait()
    reason = failure.reason()
    if status > 0 and reason:
        rewind_state(state, failure.lost)
        out.write(b"[quillon] error: " + reason.encode("utf-8") + b"\n")
        out.flush()
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
