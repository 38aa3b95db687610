#!/usr/bin/env bash
# The Debian package as a user gets it: build it (from the given build folder, or a release build),
# lint it, install it with apt, check its desktop entry, metadata and manual page, run the program
# tests on the installed program (its sample site among their archives) under Xvfb, and remove the
# package again. The program tests come from the given build folder, else build/.
set -euo pipefail
cd "$(dirname "$0")/.."
program_tests=${1:-build}/tests/e2e/program_tests
if [ ! -x "$program_tests" ]; then
  echo "no $program_tests: configure that build with -DQUORVANE_TESTS=ON and build it first"; exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

deb=$(bash scripts/build-package.sh "$@")
echo "== lintian $(basename "$deb")"
# Warnings and notes are shown; an error fails the step. (Run as root, lintian says so first.)
lint=0 lint_log=$(mktemp)
lintian --fail-on error "$deb" >"$lint_log" 2>&1 || lint=$?
grep -v "running with root privileges" "$lint_log" || true
rm -f "$lint_log"
if [ "$lint" -ne 0 ]; then echo "lintian reports errors"; exit 1; fi

echo "== installing it with apt"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb"
remove() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y --purge quorvane; }
trap remove EXIT

desktop-file-validate /usr/share/applications/quorvane.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.quorvane.quorvane.metainfo.xml
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
  test -f /usr/share/icons/hicolor/$size/apps/quorvane.png
done
test -f /usr/share/icons/hicolor/scalable/apps/quorvane.svg
man -w quorvane
MANWIDTH=80 man quorvane 2>/dev/null | grep -q 'belmarrow.zip' || { echo "man quorvane does not show the page"; exit 1; }

echo "== the program tests, on the installed program found on PATH as a user starts it"
QUORVANE_PROGRAM=quorvane QUORVANE_SAMPLE_SITE=/usr/share/doc/quorvane/examples/belmarrow.zip \
  tests/e2e/with-display.sh openbox "$program_tests"

trap - EXIT
remove
if [ -e /usr/bin/quorvane ]; then echo "the package left /usr/bin/quorvane behind"; exit 1; fi
echo "== the package installs, runs and removes cleanly"
