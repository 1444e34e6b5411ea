#!/bin/sh
# Never ends its line.
printf 'never ends a line'
