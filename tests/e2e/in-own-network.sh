#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own, with loopback and a default route
# that leads nowhere, and whose only name server (the one /etc/resolv.conf names inside) records
# every question in the file named first and answers NXDOMAIN. Root only: exits 77 otherwise.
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
# A default route, as a connected machine has: Chromium asks the network for more once it sees
# one. It leads into a veth pair inside this namespace, whose far end nothing answers on, so no
# packet leaves.
ip link add quorvane0 type veth peer name quorvane1 || exit 125
ip addr add 10.213.0.1/24 dev quorvane0 || exit 125
ip link set quorvane0 up && ip link set quorvane1 up || exit 125
ip route add default via 10.213.0.2 dev quorvane0 || exit 125
: >"$log"
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 125
mkfifo "$work/ready"
python3 "$here/name-recorder.py" "$log" 127.0.0.1 >"$work/ready" 2>"$work/recorder.log" &
recorder=$!
read -r -t 10 line <"$work/ready" || { echo "in-own-network.sh: the name server did not start: $(cat "$work/recorder.log")" >&2; exit 125; }
"$@"
