#!/bin/sh
# The main job on the virtual board: program the bundled blinker into a virtual ATmega8, verify
# it in a second run, then read the chip back and show its fuses.
# Usage: examples/demo.sh path/to/qorp
set -eu
qorp=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qorp-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The virtual chip keeps its memories in the state file between runs.
QORP_SIM="mega8,state=$work/mega8.state"
export QORP_SIM

echo "== program and verify"
"$qorp" -d "$here/blink-mega8.hex"
echo "== verify only"
"$qorp" -d -v "$here/blink-mega8.hex"
echo "== read back, show the fuses"
"$qorp" -r p -r ff "$work/readback.hex"
cat "$work/readback.hex"
