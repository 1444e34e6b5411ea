#!/bin/sh
# A wrapper that starts a worker deaf to hang-ups and exits as soon as the
# worker has set itself up.
flag=$(mktemp -u)
sh -c 'trap "" HUP TERM; echo "child $$"; : > "$1"; exec sleep 1000' worker "$flag" &
while [ ! -e "$flag" ]; do sleep 0.01; done
rm -f "$flag"
exit 0
