#!/usr/bin/env bash
# Installs what the build, the program and the tests need (Debian 12, as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qtdeclarative5-dev-tools
  qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-layouts
  qml-module-qtquick-controls2
  qml-module-qtquick-shapes qml-module-qttest xvfb xauth fonts-liberation
  libcurl4-openssl-dev libjansson-dev libssl-dev libasio-dev openssl python3
  libcpp-httplib-dev dnsmasq-base libcli11-dev libboost-dev liblo-dev
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 avahi-daemon
  ca-certificates lintian desktop-file-utils
  # Only for the remote page's tests in a real browser.
  chromium chromium-driver python3-selenium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
