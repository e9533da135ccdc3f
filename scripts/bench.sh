#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh >/dev/null
for b in "${BUILD_DIR:-build}"/bin/bench-*; do
  echo "== $(basename "$b")"
  "$b"
done
