#!/usr/bin/env bash
# Runs the built program, under Xvfb when there is no display (a screen of
# KOU_XVFB_SCREEN, 1280x800 by default).
set -euo pipefail
program="$KOU_BIN/korvel-ostrand-utility"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
exec xvfb-run -a -s "-screen 0 ${KOU_XVFB_SCREEN:-1280x800}x24" "$program" "$@"
