#!/bin/sh
# Bytes that are not UTF-8, some next to backspaces.
printf 'bad \377\376 \303\b end\n'
