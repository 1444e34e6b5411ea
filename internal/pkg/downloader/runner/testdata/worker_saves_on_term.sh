#!/bin/sh
# A wrapper that waits for its worker; the worker, in the same process
# group, saves its state on SIGTERM. The wrapper ends once the worker has.
sh -c 'trap "echo worker saving; echo saved > \"$0\"; exit 0" TERM; echo "child $$"; echo waiting; while :; do sleep 0.05; done' "$1" &
trap '' TERM
wait
wait
