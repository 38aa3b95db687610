#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libxcb1-dev libxcb-damage0-dev libxcb-xfixes0-dev libx11-dev libx11-xcb-dev
  chromium
  python3 iproute2 procps
  xvfb openbox mutter dbus-x11 xdotool wmctrl x11-utils imagemagick locales zip unzip
  at-spi2-core python3-pyatspi libglib2.0-bin
  dpkg-dev file lintian desktop-file-utils appstream man-db
  weston qt6-wayland
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${packages[@]}"
# A Turkish locale, for the test that media types do not depend on the user's locale.
if ! locale -a 2>/dev/null | grep -qi '^tr_TR\.utf-\?8$'; then
  $sudo sed -i 's/^# *\(tr_TR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^tr_TR.UTF-8 UTF-8' /etc/locale.gen || echo 'tr_TR.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen
fi
