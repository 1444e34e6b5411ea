#!/bin/sh
# Ignores the polite signals; only a kill ends it.
trap '' TERM HUP INT
echo "ready $$"
echo waiting
while :; do sleep 1; done
