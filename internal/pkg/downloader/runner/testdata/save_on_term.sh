#!/bin/sh
# Stands in for a downloader that writes its resume state when asked to
# stop: on SIGTERM it says so, writes the file $1 and exits.
trap 'echo "saving state"; echo saved > "$1"; exit 3' TERM
echo "ready $$"
echo waiting
while :; do sleep 0.05; done
