#!/usr/bin/env bash
# Runs the built program, under Xvfb when there is no display.
set -euo pipefail
program="$KOU_BIN/korvel-ostrand-utility"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
