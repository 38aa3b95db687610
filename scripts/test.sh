#!/usr/bin/env bash
# The whole test suite: the archive fuzz target for a bounded time, the sanitizer build of
# everything below the window layer, then the normal build with the real-browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${QUORVANE_FUZZ_SECONDS:-60}

echo "== fuzzing the archive reader for ${fuzz_seconds}s"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_FUZZ=ON \
  -DQUORVANE_WITH_QT=OFF -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF
cmake --build build-fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
./build-fuzz/fuzz/fuzz_seeds "$corpus"
./build-fuzz/fuzz/fuzz_zip_open -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -max_len=70000 \
  -timeout=10 -print_final_stats=1 "$corpus"

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_WITH_QT=OFF -DQUORVANE_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j2

echo "== normal build, with the real browser under Xvfb (openbox and mutter) and weston (no X11)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WITH_QT=ON -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2
