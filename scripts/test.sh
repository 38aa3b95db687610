#!/usr/bin/env bash
# The whole test suite: the archive and request fuzz targets for a bounded time, the sanitizer
# build of everything below the window layer, the normal build with the real-browser tests, and
# last the Debian package made from that build, installed, run through the program tests and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${QUORVANE_FUZZ_SECONDS:-60}
# The two targets share the budget: two thirds for the archive reader, the rest for the requests.
reader_seconds=$((fuzz_seconds * 2 / 3))
request_seconds=$((fuzz_seconds - reader_seconds))

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON \
  -DQUORVANE_WITH_QT=OFF -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF
cmake --build build-fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
mkdir "$corpus/archives" "$corpus/requests"

echo "== fuzzing the archive reader for ${reader_seconds}s"
./build-fuzz/fuzz/fuzz_seeds "$corpus/archives"
./build-fuzz/fuzz/fuzz_zip_open -max_total_time="$reader_seconds" -rss_limit_mb=2048 -max_len=70000 \
  -timeout=10 -print_final_stats=1 "$corpus/archives"

echo "== fuzzing the request path for ${request_seconds}s"
./build-fuzz/fuzz/fuzz_seeds --requests "$corpus/requests"
./build-fuzz/fuzz/fuzz_request_path -max_total_time="$request_seconds" -rss_limit_mb=2048 -max_len=4096 \
  -timeout=10 -print_final_stats=1 "$corpus/requests"

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_WITH_QT=OFF -DQUORVANE_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j2

echo "== normal build, with the real browser under Xvfb (openbox and mutter) and weston (no X11)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WITH_QT=ON -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2

echo "== the Debian package from that build: lint, install, the program tests, remove"
bash scripts/test-package.sh build
