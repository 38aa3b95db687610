#!/usr/bin/env bash
# Builds the Debian package quorvane_<version>_<arch>.deb and prints its path. Without an argument
# it makes a release build with Debian's hardening flags in build-package/; given an already
# configured build folder (the test suite's), it packs what that folder builds.
# Install the package with: sudo apt-get install ./build-package/quorvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
if [ $# -eq 0 ]; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUORVANE_WITH_QT=ON -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >&2
fi
cmake --build "$dir" >&2
rm -f "$dir"/quorvane_*.deb
(cd "$dir" && cpack --config CPackConfig.cmake -G DEB >&2)
ls "$PWD/$dir"/quorvane_*.deb
