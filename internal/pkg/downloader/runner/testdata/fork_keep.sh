#!/bin/sh
# A wrapper whose real worker keeps running as its child.
(trap '' HUP TERM; exec sleep 1000) &
echo "child $!"
echo waiting
wait
