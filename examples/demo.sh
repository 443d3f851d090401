#!/bin/sh
# The main job on the virtual board (filled in as the programming subsystem lands).
set -e
"$1" -V
