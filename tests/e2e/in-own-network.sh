#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own, whose only interface is loopback
# and whose only name server (the one /etc/resolv.conf names inside) records every question in
# the file named first and answers NXDOMAIN. Root only: exits 77 otherwise.
set -u
log=${1:?usage: in-own-network.sh QUESTIONS-FILE command [args...]}; shift
if [ "$(id -u)" -ne 0 ]; then echo "in-own-network.sh: needs root for its namespaces" >&2; exit 77; fi
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${IN_OWN_NETWORK:-}" ]; then
  IN_OWN_NETWORK=1 exec unshare --net --mount --propagation private -- "$0" "$log" "$@"
fi
work=$(mktemp -d)
recorder=""
cleanup() { [ -n "$recorder" ] && kill "$recorder" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
ip link set lo up || exit 125
: >"$log"
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 125
mkfifo "$work/ready"
python3 "$here/name-recorder.py" "$log" 127.0.0.1 >"$work/ready" 2>"$work/recorder.log" &
recorder=$!
read -r -t 10 line <"$work/ready" || { echo "in-own-network.sh: the name server did not start: $(cat "$work/recorder.log")" >&2; exit 125; }
"$@"
