#!/usr/bin/env bash
# Builds the Debian package and installs it with apt-get into a throw-away
# minimal Debian 12 root, where both programs must start: the package's
# dependencies are all it gets. Needs root and Debian's mirror.
#   bash scripts/check-deb.sh [PACKAGE.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  bash scripts/deps.sh
  build=${BUILD_DIR:-build-release}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOU_BUILD_TESTS=OFF -DKOU_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build"
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls -t "$PWD/$build"/korvel-ostrand-utility_*.deb | head -1)
fi
# Debian's own checks: the package and its desktop entry.
for tool in lintian desktop-file-validate; do
  command -v "$tool" >/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q --no-install-recommends lintian desktop-file-utils
  }
done
echo "lintian $(basename "$deb")"
lintian --fail-on error --suppress-tags running-with-root-privileges "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || { echo "lintian found errors in $deb"; exit 1; }
desktop=$(mktemp -d /tmp/kou-desktop.XXXXXX)
dpkg-deb -x "$deb" "$desktop"
desktop-file-validate "$desktop"/usr/share/applications/korvel-ostrand-utility.desktop
rm -rf "$desktop"
command -v mmdebstrap >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends mmdebstrap
}
root=$(mktemp -d /tmp/kou-deb-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
echo "Installing $(basename "$deb") into a minimal Debian 12 root"
# The window saves a picture and ends; the command line answers --help and
# looks for racks on a network that has none (status 3, not found in time).
mmdebstrap --variant=apt --quiet bookworm "$root" \
  --customize-hook="copy-in $deb /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/$(basename "$deb")" \
  --customize-hook='chroot "$1" sh -c "command -v korvel-ostrand-utility ostrand-ctl"' \
  --customize-hook='chroot "$1" ostrand-ctl --help >/dev/null' \
  --customize-hook='chroot "$1" sh -c "ostrand-ctl --version && korvel-ostrand-utility --version"' \
  --customize-hook='chroot "$1" sh -c "ostrand-ctl list --wait 1; test \$? -eq 3"' \
  --customize-hook='chroot "$1" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp korvel-ostrand-utility --screenshot /tmp/window.png --screenshot-delay 2' \
  --customize-hook='chroot "$1" test -s /tmp/window.png' \
  --customize-hook='copy-out /tmp/window.png /tmp'
echo "Both programs started from the installed package (window picture: /tmp/window.png)"
