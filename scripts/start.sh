#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program. Unless
# KOU_REAL_NETWORK=1, the program runs beside the simulated rack network
# (ostrand-sim) inside a private network namespace that has only loopback, so
# nothing reaches a real network. Without a display the window runs under
# Xvfb (KOU_XVFB_SCREEN sets its size, 1280x800 by default). Arguments go to
# the program, e.g.
#   bash scripts/start.sh --screenshot window.png
#   bash scripts/start.sh --select "Stage Right"
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh >/dev/null
export KOU_BIN="$PWD/${BUILD_DIR:-build}/bin"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/kou-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
if [ "${KOU_REAL_NETWORK:-0}" = 1 ]; then
  exec bash scripts/run-program.sh "$@"
fi
# The simulated racks are browsed and read in the first seconds: a screenshot
# without a delay of its own waits for them.
screenshot=0
delay=0
for a in "$@"; do
  case "$a" in
    --screenshot|--screenshot=*) screenshot=1 ;;
    --screenshot-delay|--screenshot-delay=*) delay=1 ;;
  esac
done
if [ "$screenshot" = 1 ] && [ "$delay" = 0 ]; then
  set -- "$@" --screenshot-delay 3
fi
# Root makes the namespace directly; anyone else through a user namespace.
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -- bash scripts/run-simulated.sh "$@"
fi
exec unshare -rn -- bash scripts/run-simulated.sh "$@"
