#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program. Without a display
# the window runs under Xvfb. Arguments go to the program, e.g.
#   bash scripts/start.sh --screenshot window.png
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh >/dev/null
program="$PWD/${BUILD_DIR:-build}/bin/korvel-ostrand-utility"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/kou-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
