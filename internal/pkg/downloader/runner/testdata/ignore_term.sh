#!/bin/sh
# Ignores the polite signals; only a kill ends it.
trap '' TERM HUP INT
echo "ready $$"
while :; do sleep 1; done
