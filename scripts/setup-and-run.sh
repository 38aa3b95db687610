#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the program and starts it on the
# bundled sample site.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WITH_QT=ON -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=ON
cmake --build build --target quorvane sample_site
# The program serves belmarrow.zip from the directory it is started in.
cd build/examples
exec ../shell/quorvane
