#!/bin/sh
# Redraws one progress line the way console downloaders do: carriage
# returns, colour sequences, an erase-line sequence and backspaces.
printf 'Connecting\n'
for p in 10 20 30; do
  printf '\r\033[32m[%s%%]\033[0m at 1MiB/s' "$p"
  sleep 0.05
done
printf '\r\033[2K50%%\b\b\b done\n'
