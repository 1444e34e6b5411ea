#!/bin/sh
# Records the raw console output of aria2c and yt-dlp downloading from a
# local server, as a 100x1000 terminal shows it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
port=${PORT:-18765}
python3 "$here/slow_server.py" "$port" &
server=$!
trap 'kill $server; rm -rf "$work"' EXIT
sleep 0.5
url="http://127.0.0.1:$port/video.mp4"
script -qfec "stty cols 1000 rows 100; aria2c --dir=$work --out=a.mp4 --file-allocation=none --summary-interval=0 $url" /dev/null >"$here/aria2c.raw"
script -qfec "stty cols 1000 rows 100; yt-dlp --no-config -o $work/y.mp4 $url" /dev/null >"$here/ytdlp.raw"
